#include "outbound.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <optional>

#include "context.h"
#include "framework/basics.h"
#include "http_client.h"
#include "text.h"

namespace mirvo {

namespace {

// Lower case for the branch tests. The tests compare with ASCII patterns, and
// the only non-ASCII characters whose lower case is ASCII-leading are U+212A
// KELVIN SIGN (→ "k") and U+0130 (→ "i" + U+0307), so this copy matches those
// patterns exactly as a full Unicode lower case would.
std::string lower_for_matching(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    if (text.compare(i, 3, "\xE2\x84\xAA") == 0) {  // U+212A
      out += 'k';
      i += 3;
    } else if (text.compare(i, 2, "\xC4\xB0") == 0) {  // U+0130
      out += "i\xCC\x87";
      i += 2;
    } else {
      out += lower_ascii_char(text[i++]);
    }
  }
  return out;
}

// ---- open_target ---------------------------------------------------------------

// A relative path that begins with "-" is handed on as "./-…", so no program
// down the line can read it as an option.
std::string as_local_path(const std::string& target) {
  return target.starts_with('-') ? "./" + target : target;
}

bool is_executable_file(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

bool exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

fw::CommandResult with_prefix(const Status& status, const char* prefix) {
  if (!status) return fail(prefix + status.error());
  return json(nullptr);
}

// The path with every link and "." or ".." resolved; the path itself when it
// cannot be resolved.
std::string real_path(const std::string& path) {
  char resolved[PATH_MAX];
  return ::realpath(path.c_str(), resolved) ? std::string(resolved) : path;
}

std::string folder_of(const std::string& path) {
  const std::size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

// Where a file is found: its folder with every link resolved, its own name
// kept, so a link placed in a folder counts as being in that folder.
std::string found_path(const std::string& path) {
  const std::size_t slash = path.find_last_of('/');
  const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  const std::string folder = real_path(folder_of(path));
  return folder == "/" ? "/" + name : folder + "/" + name;
}

// Whether only the user or root can put a file into this folder. Group
// bits are not looked at: Debian's /usr/local is root:staff 2775, and with a
// group of one's own a group-writable home folder is the usual set-up.
bool placed_by_user_or_root(const std::string& folder) {
  struct stat st {};
  return ::stat(folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode) &&
         (st.st_uid == ::geteuid() || st.st_uid == 0) && (st.st_mode & S_IWOTH) == 0;
}

// Up to the first 4 KiB of a file, as much as GIO looks at to tell a type
// by content; nullopt when it cannot be read. Never waits on a pipe or a
// device put where a file was.
std::optional<std::string> read_head(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  struct stat st {};
  std::string head(4096, '\0');
  std::size_t have = 0;
  bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
  while (ok && have < head.size()) {
    const ssize_t n = ::read(fd, head.data() + have, head.size() - have);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) ok = false;
    if (n <= 0) break;
    have += static_cast<std::size_t>(n);
  }
  ::close(fd);
  if (!ok) return std::nullopt;
  head.resize(have);
  return head;
}

LocalFile inspect_local(fw::Launcher& launcher, const std::string& path, std::string_view lower) {
  LocalFile file;
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return file;
  file.exists = true;
  file.regular = S_ISREG(st.st_mode);
  file.mode = st.st_mode & 07777;
  const std::string real = real_path(path);
  file.desktop_entry =
      lower.ends_with(".desktop") || lower_for_matching(real).ends_with(".desktop");
  // The handler is chosen by the name it is opened under; the file it links
  // to is asked as well, so a harmless name cannot hide a program.
  file.program_type = file.regular && (launcher.opens_as_program(path) ||
                                       (real != path && launcher.opens_as_program(real)));
  // Drives that mark every file executable (FAT, exFAT, NTFS, SMB shares)
  // make the bit say nothing of its own; a file that has it is judged by
  // its first bytes as well.
  if (file.regular && (file.mode & 0111)) {
    const std::optional<std::string> head = read_head(path);
    file.program_content = !head || head_is_program(*head) || launcher.holds_program(*head);
  }
  return file;
}

// The application folders, resolved, that only the user or root can add to.
std::vector<std::string> current_application_dirs() {
  std::vector<std::string> dirs;
  for (const std::string& dir : application_dirs(std::getenv("XDG_DATA_HOME"),
                                                 std::getenv("XDG_DATA_DIRS"), std::getenv("HOME")))
    if (std::string real = real_path(dir); placed_by_user_or_root(real))
      dirs.push_back(std::move(real));
  return dirs;
}

// The file a desktop entry starts from, or nullopt when it may not start:
// one marked executable starts from the file its links resolve to, the file
// whose bits are tested; one in an application folder starts from there,
// found there (Flatpak and Nix place links to the app's own folder in
// theirs) or pointing there. Starting from the resolved place leaves no link
// to swap between the test and the start.
std::optional<std::string> startable_entry(const std::string& path, mode_t mode) {
  if (mode & 0111) {
    const std::string real = real_path(path);
    struct stat st {};
    if (::stat(real.c_str(), &st) == 0 && (st.st_mode & 0111)) return real;
  }
  const std::vector<std::string> dirs = current_application_dirs();
  for (const std::string& place : {found_path(path), real_path(path)})
    if (desktop_entry_may_start(place, 0, dirs) && placed_by_user_or_root(folder_of(place)))
      return place;
  return std::nullopt;
}

fw::CommandResult open_as_path(fw::Launcher& launcher, const std::string& path) {
  // The lookup only chooses the wording of a failed open.
  const bool found = exists(path);
  return with_prefix(launcher.open_path(path), found ? "无法打开路径：" : "无法打开目标：");
}

}  // namespace

bool opens_as_document(const LocalFile& file) {
  if (!file.exists || !file.regular) return true;  // a folder, or nothing to run
  return !file.desktop_entry && !file.program_type && !file.program_content;
}

bool runs_natively(std::string_view head) {
  return head.starts_with(
             "\x7F"
             "ELF") ||
         head.starts_with("#!");
}

bool head_is_program(std::string_view head) {
  if (runs_natively(head)) return true;
  // A desktop entry's group header, on a line of its own after any blank
  // or comment lines and groups (a key file may list its groups in any order).
  for (std::size_t at = head.find("[Desktop Entry]"); at != std::string_view::npos;
       at = head.find("[Desktop Entry]", at + 1)) {
    std::size_t line = at;
    while (line > 0 && (head[line - 1] == ' ' || head[line - 1] == '\t')) --line;
    if (line == 0 || head[line - 1] == '\n' || head[line - 1] == '\r') return true;
  }
  return false;
}

bool desktop_entry_may_start(const std::string& path, mode_t mode,
                             const std::vector<std::string>& application_dirs) {
  if (mode & 0111) return true;
  return std::any_of(application_dirs.begin(), application_dirs.end(), [&](const std::string& dir) {
    return !dir.empty() && path.starts_with(dir == "/" ? dir : dir + "/");
  });
}

std::vector<std::string> application_dirs(const char* data_home, const char* data_dirs,
                                          const char* home) {
  auto applications = [](std::string dir) {
    while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
    return dir == "/" ? "/applications" : dir + "/applications";
  };
  std::vector<std::string> dirs;
  if (data_home && data_home[0] == '/')
    dirs.push_back(applications(data_home));
  else if (home && home[0] == '/')
    dirs.push_back(applications(std::string(home) + "/.local/share"));
  const std::string system = data_dirs && data_dirs[0] ? data_dirs : "/usr/local/share:/usr/share";
  std::size_t begin = 0;
  while (begin <= system.size()) {
    std::size_t end = system.find(':', begin);
    if (end == std::string::npos) end = system.size();
    const std::string entry = system.substr(begin, end - begin);
    if (!entry.empty() && entry[0] == '/') dirs.push_back(applications(entry));
    begin = end + 1;
  }
  return dirs;
}

std::string clean_target(std::string_view target) {
  std::string text = trim_unicode_space(target);
  std::size_t begin = 0, end = text.size();
  while (begin < end && text[begin] == '"') ++begin;
  while (end > begin && text[end - 1] == '"') --end;
  return trim_unicode_space(std::string_view(text).substr(begin, end - begin));
}

// ---- Commands ----------------------------------------------------------------

fw::CommandResult open_target(fw::App& app, const std::string& target, const std::string& kind) {
  const std::string cleaned = clean_target(target);
  if (cleaned.empty()) return fail("目标为空");
  const std::string lower = lower_for_matching(cleaned);
  fw::Launcher& launcher = app.launcher();

  // Only real web addresses go to the URI handler. Anything else sent as a
  // "url" is a path to show with its type's application, and only when that
  // application does not run it.
  if (lower.starts_with("http://") || lower.starts_with("https://"))
    return with_prefix(launcher.open_uri(cleaned), "无法打开链接：");
  const std::string path = as_local_path(cleaned);
  if (kind == "url") {
    if (!opens_as_document(inspect_local(launcher, path, lower)))
      return fail("无法启动应用：网站入口只打开网址和文档，这个文件会被当作程序运行");
    return open_as_path(launcher, path);
  }

  if (lower.ends_with(".exe")) {
    if (!exists(path)) return fail("找不到应用：" + cleaned);
    return with_prefix(launcher.spawn_program(path), "无法启动应用：");
  }
  if (lower.ends_with(".lnk"))
    return fail("无法打开路径：Windows 快捷方式（.lnk）在这台电脑上无法打开");
  if (lower.starts_with("shell:")) return fail("无法打开路径：shell: 位置只在 Windows 上可用");
  if (lower.ends_with(".desktop")) {
    // Outside the application folders only an entry marked executable
    // starts, as in the desktop's file managers.
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return fail("找不到应用：" + cleaned);
    const std::optional<std::string> entry = startable_entry(path, st.st_mode & 07777);
    if (!entry) return fail("无法启动应用：这个 .desktop 文件不在应用目录里，也没有可执行权限");
    return with_prefix(launcher.launch_desktop_file(*entry), "无法启动应用：");
  }
  // The kernel's own programs start; any other file, executable or not,
  // opens with its type's application, so a document on a drive that marks
  // every file executable opens instead of failing to run. A file that
  // cannot be read but may be run is left to the kernel.
  if (is_executable_file(path)) {
    const std::optional<std::string> head = read_head(path);
    if (!head || runs_natively(*head))
      return with_prefix(launcher.spawn_program(path), "无法启动应用：");
  }
  return open_as_path(launcher, path);
}

fw::CommandResult http_get_json(const std::string& raw_url) {
  const std::string url = trim_unicode_space(raw_url);
  if (!url.starts_with("http://") && !url.starts_with("https://"))
    return fail("地址必须是 http 或 https。");

  http::Request request;
  request.url = url;
  request.headers = {"Accept: application/json"};
  request.timeout = kHttpGetJsonTimeout;
  // A status error shows 400 characters of at most four bytes each.
  constexpr std::size_t kStatusBodyChars = 400;
  auto reply =
      http::fetch(request, kStatusBodyChars * 4, {kHttpGetJsonMaxBytes, kHttpGetJsonTooLarge});
  if (!reply) return fail(reply.error());
  if (http::is_2xx(reply->status)) {
    if (auto value = http::parse_json_document(reply->text)) return *std::move(value);
    return fail("返回内容不是有效 JSON：" + utf8_prefix_chars(reply->text, 300));
  }
  return fail(http::status_error(reply->status, reply->text, kStatusBodyChars));
}

}  // namespace mirvo
