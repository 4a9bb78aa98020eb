// Opening addresses, files, programs and desktop entries through GIO, never
// through a shell. With AppConfig::launch_log set, every launch is appended
// to that file as one JSON line instead of happening (for end-to-end tests).
#include <fcntl.h>
#include <gio/gdesktopappinfo.h>
#include <signal.h>
#include <spawn.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "framework/bridge_protocol.h"
#include "framework/gtk_internal.h"

namespace mirvo::fw::gtk {

namespace {

// Types whose default handler runs what the file holds. GIO's own test,
// g_content_type_can_be_executable, also answers yes for every text file
// (any of them could be a script), so it counts here only for types that are
// not plain text; a text script is caught by its execute bit or by its type.
constexpr const char* kProgramTypes[] = {
    "application/x-executable",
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

bool type_runs_programs(const char* type) {
  for (const char* program : kProgramTypes)
    if (g_content_type_is_a(type, program)) return true;
  return g_content_type_can_be_executable(type) && !g_content_type_is_a(type, "text/plain");
}

Status from_error(const GError* error, const std::string& fallback) {
  return fail(error && error->message ? std::string(error->message) : fallback);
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
      return from_error(error, "no application opens " + uri);
    }
    return {};
  }

  Status open_path(const std::string& path) override {
    if (log_path_) return record("open_path", path);
    g_autoptr(GFile) file = g_file_new_for_path(path.c_str());
    g_autofree gchar* uri = g_file_get_uri(file);
    g_autoptr(GError) error = nullptr;
    if (!g_app_info_launch_default_for_uri(uri, nullptr, &error))
      return from_error(error, "no application opens " + path);
    return {};
  }

  // posix_spawn, never g_spawn_*: GLib re-runs a file that the kernel
  // refuses (ENOEXEC: a text file with the executable bit, any file on a
  // FAT or NTFS stick) through /bin/sh. posix_spawn reports the refusal
  // instead, and nothing runs. Measured with glibc 2.36.
  Status spawn_program(const std::string& path) override {
    if (log_path_) return record("spawn_program", path);
    if (path.empty()) return fail("no program given");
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
    if (rc != 0) return fail(g_strerror(rc));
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

  Status launch_desktop_file(const std::string& path) override {
    if (log_path_) return record("launch_desktop_file", path);
    g_autoptr(GDesktopAppInfo) info = g_desktop_app_info_new_from_filename(path.c_str());
    if (!info) return fail("not a usable desktop entry: " + path);
    g_autoptr(GError) error = nullptr;
    if (!g_app_info_launch(G_APP_INFO(info), nullptr, nullptr, &error))
      return from_error(error, "cannot launch " + path);
    return {};
  }

 private:
  Status record(const char* op, const std::string& target) {
    std::lock_guard lock(mutex_);
    std::FILE* f = std::fopen(log_path_->c_str(), "a");
    if (!f) return fail("cannot write the launch log " + *log_path_);
    std::string line = bridge::launch_log_line(op, target);
    bool ok = std::fwrite(line.data(), 1, line.size(), f) == line.size();
    ok = std::fclose(f) == 0 && ok;
    if (!ok) return fail("cannot write the launch log " + *log_path_);
    return {};
  }

  std::optional<std::string> log_path_;
  std::mutex mutex_;
};

}  // namespace

std::unique_ptr<Launcher> make_launcher(const AppConfig& config) {
  return std::make_unique<GioLauncher>(config);
}

}  // namespace mirvo::fw::gtk
