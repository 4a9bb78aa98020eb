#include "outbound.h"

#include "http_client.h"
#include "text.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "context.h"

namespace mirvo {

namespace {

bool starts_with(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }
bool ends_with(std::string_view s, std::string_view p) {
  return s.size() >= p.size() && s.substr(s.size() - p.size()) == p;
}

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
      const char c = text[i++];
      out += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    }
  }
  return out;
}

// ---- open_target ---------------------------------------------------------------

// A relative path that begins with "-" is handed on as "./-…", so no program
// down the line can read it as an option.
std::string as_local_path(const std::string& target) {
  return starts_with(target, "-") ? "./" + target : target;
}

bool is_executable_file(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
         ::access(path.c_str(), X_OK) == 0;
}

bool exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

fw::CommandResult with_prefix(const Status& status, const char* prefix) {
  if (!status) return fail(prefix + status.error());
  return json(nullptr);
}

fw::CommandResult open_as_path(fw::Launcher& launcher, const std::string& path) {
  // The lookup only chooses the wording of a failed open.
  const bool found = exists(path);
  return with_prefix(launcher.open_path(path), found ? "无法打开路径：" : "无法打开目标：");
}

}  // namespace

std::string clean_target(std::string_view target) {
  std::string text = trim_unicode_space(target);
  std::size_t begin = 0, end = text.size();
  while (begin < end && text[begin] == '"') ++begin;
  while (end > begin && text[end - 1] == '"') --end;
  return trim_unicode_space(std::string_view(text).substr(begin, end - begin));
}

// ---- Commands ----------------------------------------------------------------

fw::CommandResult open_target(fw::App& app, const std::string& target,
                              const std::string& kind) {
  const std::string cleaned = clean_target(target);
  if (cleaned.empty()) return fail("目标为空");
  const std::string lower = lower_for_matching(cleaned);
  fw::Launcher& launcher = app.launcher();

  // Only real web addresses go to the URI handler. Anything else sent as a
  // "url" is treated as a path to show, never as something to run.
  if (starts_with(lower, "http://") || starts_with(lower, "https://"))
    return with_prefix(launcher.open_uri(cleaned), "无法打开链接：");
  const std::string path = as_local_path(cleaned);
  if (kind == "url") return open_as_path(launcher, path);

  if (ends_with(lower, ".exe")) {
    if (!exists(path)) return fail("找不到应用：" + cleaned);
    return with_prefix(launcher.spawn_program(path), "无法启动应用：");
  }
  if (ends_with(lower, ".lnk"))
    return fail("无法打开路径：Windows 快捷方式（.lnk）在这台电脑上无法打开");
  if (starts_with(lower, "shell:"))
    return fail("无法打开路径：shell: 位置只在 Windows 上可用");
  if (ends_with(lower, ".desktop"))
    return with_prefix(launcher.launch_desktop_file(path), "无法打开路径：");
  if (is_executable_file(path))
    return with_prefix(launcher.spawn_program(path), "无法启动应用：");
  return open_as_path(launcher, path);
}

fw::CommandResult http_get_json(const std::string& raw_url) {
  const std::string url = trim_unicode_space(raw_url);
  if (!starts_with(url, "http://") && !starts_with(url, "https://"))
    return fail("地址必须是 http 或 https。");

  http::Request request;
  request.url = url;
  request.headers = {"Accept: application/json"};
  request.timeout = kHttpGetJsonTimeout;
  // A status error shows 400 characters of at most four bytes each.
  auto reply = http::fetch(request, 400 * 4, {kHttpGetJsonMaxBytes, kHttpGetJsonTooLarge});
  if (!reply) return fail(reply.error());
  if (reply->status >= 200 && reply->status <= 299) {
    if (auto value = http::parse_json_document(reply->text)) return *std::move(value);
    return fail("返回内容不是有效 JSON：" + utf8_prefix_chars(reply->text, 300));
  }
  return fail("HTTP " + std::to_string(reply->status) + ": " + utf8_prefix_chars(reply->text, 400));
}

}  // namespace mirvo
