#include "outbound.h"

#include <curl/curl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>

#include "context.h"

namespace mirvo {

namespace {

// ---- UTF-8 -------------------------------------------------------------------

bool is_unicode_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 ||
         c == 0x1680 || (c >= 0x2000 && c <= 0x200A) || c == 0x2028 ||
         c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// Length of the well-formed sequence starting at s[i], or 0 when the bytes
// there are ill-formed; `consumed` then holds the length of the maximal
// ill-formed subpart to replace by one U+FFFD.
std::size_t utf8_sequence(std::string_view s, std::size_t i, std::size_t& consumed) {
  const auto b = static_cast<unsigned char>(s[i]);
  consumed = 1;
  if (b < 0x80) return 1;
  std::size_t need = 0;
  unsigned char lo = 0x80, hi = 0xBF;
  if (b >= 0xC2 && b <= 0xDF) {
    need = 1;
  } else if (b == 0xE0) {
    need = 2, lo = 0xA0;
  } else if ((b >= 0xE1 && b <= 0xEC) || b == 0xEE || b == 0xEF) {
    need = 2;
  } else if (b == 0xED) {
    need = 2, hi = 0x9F;
  } else if (b == 0xF0) {
    need = 3, lo = 0x90;
  } else if (b >= 0xF1 && b <= 0xF3) {
    need = 3;
  } else if (b == 0xF4) {
    need = 3, hi = 0x8F;
  } else {
    return 0;
  }
  for (std::size_t k = 1; k <= need; ++k) {
    if (i + k >= s.size()) return 0;
    const auto c = static_cast<unsigned char>(s[i + k]);
    const unsigned char min = k == 1 ? lo : 0x80, max = k == 1 ? hi : 0xBF;
    if (c < min || c > max) return 0;
    consumed = k + 1;
  }
  return need + 1;
}

// Decodes one code point of well-formed UTF-8 at s[i]; advances i.
char32_t decode_at(std::string_view s, std::size_t& i) {
  const auto b = static_cast<unsigned char>(s[i]);
  std::size_t len = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
  if (i + len > s.size()) len = s.size() - i;
  char32_t c = len == 1 ? b : len == 2 ? (b & 0x1F) : len == 3 ? (b & 0x0F) : (b & 0x07);
  for (std::size_t k = 1; k < len; ++k) c = (c << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  i += len;
  return c;
}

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

// ---- http_get_json --------------------------------------------------------

constexpr std::size_t kMaxJsonDepth = 128;

// Nesting deeper than kMaxJsonDepth is refused: such a document cannot come
// from a real service, and handing it on would exhaust the stack later.
std::optional<json> parse_json_document(std::string_view text) {
  if (starts_with(text, "\xEF\xBB\xBF")) return std::nullopt;  // no byte-order mark
  if (json_nesting_depth(text) > kMaxJsonDepth) return std::nullopt;
  json value = json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (value.is_discarded()) return std::nullopt;
  return value;
}

struct BodySink {
  std::string text;
  std::size_t limit = kMaxBodyBytes;
  bool too_large = false;
};

// Keeps the body up to the sink's limit; past it the transfer is stopped.
size_t collect_body(char* data, size_t size, size_t count, void* out) {
  auto* sink = static_cast<BodySink*>(out);
  const size_t n = size * count;
  if (n > sink->limit - std::min(sink->limit, sink->text.size())) {
    sink->too_large = true;
    return CURL_WRITEFUNC_ERROR;
  }
  sink->text.append(data, n);
  return n;
}

struct CurlHandle {
  CURL* handle = curl_easy_init();
  curl_slist* headers = nullptr;
  ~CurlHandle() {
    if (headers) curl_slist_free_all(headers);
    if (handle) curl_easy_cleanup(handle);
  }
};

void init_curl_once() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

}  // namespace

// ---- Text helpers ----------------------------------------------------------

std::string trim_unicode_space(std::string_view text) {
  std::size_t begin = 0, end = text.size();
  // Leading: decode forward over well-formed spaces.
  while (begin < end) {
    std::size_t consumed = 0;
    const std::size_t len = utf8_sequence(text, begin, consumed);
    if (len == 0) break;
    std::size_t at = begin;
    if (!is_unicode_space(decode_at(text, at))) break;
    begin += len;
  }
  // Trailing: step back to the start of the last sequence.
  while (end > begin) {
    std::size_t start = end - 1;
    while (start > begin && end - start < 4 &&
           (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80)
      --start;
    std::size_t consumed = 0;
    const std::size_t len = utf8_sequence(text, start, consumed);
    if (len == 0 || start + len != end) break;
    std::size_t at = start;
    if (!is_unicode_space(decode_at(text, at))) break;
    end = start;
  }
  return std::string(text.substr(begin, end - begin));
}

std::string utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (std::size_t i = 0; i < bytes.size();) {
    std::size_t consumed = 0;
    const std::size_t len = utf8_sequence(bytes, i, consumed);
    if (len > 0) {
      out.append(bytes.substr(i, len));
      i += len;
    } else {
      out += "\xEF\xBF\xBD";
      i += consumed;
    }
  }
  return out;
}

std::size_t json_nesting_depth(std::string_view text) {
  std::size_t depth = 0, deepest = 0;
  bool in_string = false, escaped = false;
  for (char c : text) {
    if (in_string) {
      if (escaped) escaped = false;
      else if (c == '\\') escaped = true;
      else if (c == '"') in_string = false;
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      deepest = std::max(deepest, ++depth);
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return deepest;
}

std::string utf8_prefix_chars(std::string_view text, std::size_t count) {
  std::size_t i = 0;
  for (std::size_t n = 0; n < count && i < text.size(); ++n) decode_at(text, i);
  return std::string(text.substr(0, i));
}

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

fw::CommandResult http_get_json(const std::string& url) {
  return detail::http_get_json(url, std::chrono::seconds(20));
}

fw::CommandResult detail::http_get_json(const std::string& raw_url,
                                        std::chrono::milliseconds timeout,
                                        std::size_t max_body) {
  const std::string url = trim_unicode_space(raw_url);
  if (!starts_with(url, "http://") && !starts_with(url, "https://"))
    return fail("地址必须是 http 或 https。");

  init_curl_once();
  CurlHandle curl;
  if (!curl.handle) return fail("无法创建网络客户端：curl_easy_init failed");
  curl.headers = curl_slist_append(nullptr, "Accept: application/json");
  if (!curl.headers) return fail("无法创建网络客户端：out of memory");

  BodySink body;
  body.limit = max_body;
  char errbuf[CURL_ERROR_SIZE] = {0};
  CURL* h = curl.handle;
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
  const std::string user_agent(embedded::kData.user_agent);
  curl_easy_setopt(h, CURLOPT_USERAGENT, user_agent.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, curl.headers);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, collect_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &body);
  const CURLcode setup = curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  if (setup == CURLE_URL_MALFORMAT)
    return fail(std::string("网络不可达：builder error: ") + curl_easy_strerror(setup));

  const CURLcode code = curl_easy_perform(h);
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  if (body.too_large) return fail("读取响应失败：" + std::string(kBodyTooLarge));
  if (code != CURLE_OK) {
    std::string detail = errbuf[0] ? errbuf : curl_easy_strerror(code);
    if (code == CURLE_URL_MALFORMAT) detail = "builder error: " + detail;
    // A status line already arrived: the failure happened reading the body.
    return fail((status > 0 ? "读取响应失败：" : "网络不可达：") + detail);
  }

  const std::string text = utf8_lossy(body.text);
  if (status >= 200 && status <= 299) {
    if (auto value = parse_json_document(text)) return *std::move(value);
    return fail("返回内容不是有效 JSON：" + utf8_prefix_chars(text, 300));
  }
  return fail("HTTP " + std::to_string(status) + ": " + utf8_prefix_chars(text, 400));
}

}  // namespace mirvo
