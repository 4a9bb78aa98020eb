// Opening addresses, files, programs and desktop entries through GIO, never
// through a shell. With AppConfig::launch_log set, every launch is appended
// to that file as one JSON line instead of happening (for end-to-end tests).
#include <fcntl.h>
#include <gio/gdesktopappinfo.h>
#include <signal.h>
#include <spawn.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string_view>

#include "framework/bridge_protocol.h"
#include "framework/gtk_internal.h"

namespace mirvo::fw::gtk {

namespace {

// Types whose default handler runs what the file holds. GIO's own test,
// g_content_type_can_be_executable, also answers yes for every text file
// (any of them could be a script), so it counts here only for types that are
// not plain text; a text script is caught by its type or by its first bytes.
constexpr const char* kProgramTypes[] = {
    "application/x-executable",
    "application/x-pie-executable",
    "application/x-sharedlib",
    "application/x-shellscript",
    "application/x-desktop",
    "application/x-java-archive",
    "application/x-java-jnlp-file",
    "application/vnd.appimage",
    "application/x-iso9660-appimage",
    "application/x-ms-dos-executable",
    "application/x-msdownload",
    "application/x-msi",
    "application/x-ms-shortcut",
    // Internet shortcuts: where Wine is installed, their handler starts
    // whatever the shortcut names, a program included.
    "application/x-mswinurl",
    // Registry files: Wine's handler merges them into its registry, which
    // can make it start programs.
    "text/x-ms-regedit",
    "application/x-bat",
    "application/vnd.microsoft.portable-executable",
    "application/vnd.flatpak.ref",
    "application/vnd.flatpak.repo",
    "application/vnd.flatpak",
    "application/x-perl",
    "text/x-python",
    "text/x-python3",
    "application/x-ruby",
};

// Wine registers a type of this form for every Windows file type it knows no
// other name for (scripts, control panel items, help applications…), each
// handled by the Windows program registered for it.
constexpr std::string_view kWineTypePrefix = "application/x-wine-extension-";

// The framework's own failure texts, in the program's language. GIO's and
// the C library's other messages come in the desktop's language.
constexpr const char* kNoHandler = "这台电脑上没有能打开它的应用";
constexpr const char* kMissing = "找不到这个文件或文件夹";
constexpr const char* kNoAccess = "没有权限打开它";
constexpr const char* kNoProgram = "找不到要运行的程序";
constexpr const char* kNotAProgram = "这个文件不是这台电脑能直接运行的程序";
constexpr const char* kNoRunAccess = "没有权限运行它";
constexpr const char* kNoEntry = "这个 .desktop 文件不是可用的应用入口，或者它要运行的程序没有安装";
constexpr const char* kNotStarted = "没有启动成功";

// The text of a failed start by the system's error number.
std::string spawn_error_text(int error) {
  switch (error) {
    case ENOENT:
    case ENOTDIR:
      return kNoProgram;
    case ENOEXEC:
      return kNotAProgram;
    case EACCES:
    case EPERM:
      return kNoRunAccess;
    default:
      return g_strerror(error);
  }
}

// The text of a failed GIO launch: ours for the failures people meet
// (nothing opens the type, the file is gone, a program cannot run), GIO's
// own message for the rare rest.
Status from_error(const GError* error) {
  if (!error) return fail(kNotStarted);
  if (error->domain == G_IO_ERROR) {
    switch (error->code) {
      case G_IO_ERROR_NOT_SUPPORTED:
        return fail(kNoHandler);
      case G_IO_ERROR_NOT_FOUND:
        return fail(kMissing);
      case G_IO_ERROR_PERMISSION_DENIED:
        return fail(kNoAccess);
      default:
        break;
    }
  }
  if (error->domain == G_SPAWN_ERROR) {
    switch (error->code) {
      case G_SPAWN_ERROR_NOENT:
      case G_SPAWN_ERROR_NOTDIR:
        return fail(kNoProgram);
      case G_SPAWN_ERROR_NOEXEC:
        return fail(kNotAProgram);
      case G_SPAWN_ERROR_ACCES:
      case G_SPAWN_ERROR_PERM:
        return fail(kNoRunAccess);
      default:
        break;
    }
  }
  return fail(error->message && *error->message ? std::string(error->message) : kNotStarted);
}

class GioLauncher final : public Launcher {
 public:
  explicit GioLauncher(const AppConfig& config) {
    if (!config.launch_log.empty()) log_path_ = config.launch_log;
  }

  Status open_uri(const std::string& uri) override {
    if (log_path_) return record("open_uri", uri);
    g_autoptr(GError) error = nullptr;
    if (!g_app_info_launch_default_for_uri(uri.c_str(), nullptr, &error)) {
      return from_error(error);
    }
    return {};
  }

  Status open_path(const std::string& path) override {
    if (log_path_) return record("open_path", path);
    g_autoptr(GFile) file = g_file_new_for_path(path.c_str());
    g_autofree gchar* uri = g_file_get_uri(file);
    g_autoptr(GError) error = nullptr;
    if (!g_app_info_launch_default_for_uri(uri, nullptr, &error)) return from_error(error);
    return {};
  }

  // posix_spawn, never g_spawn_*: GLib re-runs a file that the kernel
  // refuses (ENOEXEC: a text file with the executable bit, any file on a
  // FAT or NTFS stick) through /bin/sh. posix_spawn reports the refusal
  // instead, and nothing runs. Measured with glibc 2.36.
  Status spawn_program(const std::string& path) override {
    if (log_path_) return record("spawn_program", path);
    if (path.empty()) return fail(kNoProgram);
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributes;
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attributes);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    // Its own session (no signal of ours reaches it), no blocked signals,
    // and SIGPIPE back to its default.
    sigset_t none, reset;
    sigemptyset(&none);
    sigemptyset(&reset);
    sigaddset(&reset, SIGPIPE);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setsigdefault(&attributes, &reset);
    posix_spawnattr_setflags(&attributes,
                             POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    char* argv[] = {const_cast<char*>(path.c_str()), nullptr};
    pid_t pid = 0;
    const int rc = posix_spawn(&pid, path.c_str(), &actions, &attributes, argv, environ);
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) return fail(spawn_error_text(rc));
    // The main loop reaps it when it ends, so it never stays a zombie.
    g_child_watch_add(
        pid, [](GPid child, gint, gpointer) { g_spawn_close_pid(child); }, nullptr);
    return {};
  }

  // The content type as the default handler is chosen by it: from the name,
  // and from the first bytes when the name does not tell.
  bool opens_as_program(const std::string& path) override {
    g_autoptr(GFile) file = g_file_new_for_path(path.c_str());
    g_autoptr(GFileInfo) info = g_file_query_info(file, G_FILE_ATTRIBUTE_STANDARD_CONTENT_TYPE,
                                                  G_FILE_QUERY_INFO_NONE, nullptr, nullptr);
    const char* type = info ? g_file_info_get_content_type(info) : nullptr;
    return !type || type_runs_programs(type);
  }

  bool holds_program(std::string_view head) override {
    g_autofree gchar* type = g_content_type_guess(
        nullptr, reinterpret_cast<const guchar*>(head.data()), head.size(), nullptr);
    return !type || type_runs_programs(type);
  }

  Status launch_desktop_file(const std::string& path) override {
    if (log_path_) return record("launch_desktop_file", path);
    // GIO refuses an entry that is no application, is hidden, or names a
    // program that is not installed; one without a command line it takes,
    // and fails to start.
    g_autoptr(GDesktopAppInfo) info = g_desktop_app_info_new_from_filename(path.c_str());
    const char* command = info ? g_app_info_get_commandline(G_APP_INFO(info)) : nullptr;
    if (!command || !*command) return fail(kNoEntry);
    g_autoptr(GError) error = nullptr;
    if (!g_app_info_launch(G_APP_INFO(info), nullptr, nullptr, &error)) return from_error(error);
    return {};
  }

 private:
  Status record(const char* op, const std::string& target) {
    std::lock_guard lock(mutex_);
    std::FILE* f = std::fopen(log_path_->c_str(), "a");
    if (!f) return fail("启动记录写不进去：" + *log_path_);
    std::string line = bridge::launch_log_line(op, target);
    bool ok = std::fwrite(line.data(), 1, line.size(), f) == line.size();
    ok = std::fclose(f) == 0 && ok;
    if (!ok) return fail("启动记录写不进去：" + *log_path_);
    return {};
  }

  std::optional<std::string> log_path_;
  std::mutex mutex_;
};

}  // namespace

bool type_runs_programs(const char* type) {
  if (std::string_view(type).starts_with(kWineTypePrefix)) return true;
  for (const char* program : kProgramTypes)
    if (g_content_type_is_a(type, program)) return true;
  return g_content_type_can_be_executable(type) && !g_content_type_is_a(type, "text/plain");
}

std::unique_ptr<Launcher> make_launcher(const AppConfig& config) {
  return std::make_unique<GioLauncher>(config);
}

}  // namespace mirvo::fw::gtk
