// The one HTTP client of the host, for the model gateway and http_get_json:
// a fresh libcurl handle per call, the user agent, http and https only, no
// redirects, one time-out for the whole exchange, a cap on the body kept in
// memory, and a JSON reader that refuses documents nested too deep.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "framework/framework.h"

namespace mirvo::http {

// The most response body a call keeps in memory; a larger reply ends the
// call instead of exhausting memory before the time-out.
inline constexpr std::size_t kMaxBodyBytes = std::size_t{64} << 20;
inline constexpr std::string_view kBodyTooLarge = "响应正文超过 64 MiB，已停止读取";

// Lists and objects nested deeper than this are refused: no service sends
// them, and writing such a value out again recurses once per level.
inline constexpr std::size_t kMaxJsonDepth = 1000;

struct Request {
  bool post = false;  // GET otherwise
  std::string url;
  std::vector<std::string> headers;  // "Name: value"
  std::string body;                  // POST only
  std::chrono::milliseconds timeout{0};  // the whole exchange
};

// Called with the final status and each chunk of the body as it arrives.
// Returning false stops the reading (the exchange then ends without a read
// error).
using BodyReader = std::function<bool(long status, std::string_view chunk)>;

// What happened after the response head arrived.
struct Exchange {
  long status = 0;
  // Set when the body could not be read to its end (broken connection,
  // time-out): the client's error text.
  std::optional<std::string> read_error;
};

// Sends the request with a new client. Fails before or without a response
// head with "无法创建网络客户端：…" or "网络不可达：…" (an address or header
// that cannot make a request: "网络不可达：builder error: …").
Result<Exchange> send(const Request& request, const BodyReader& reader);

// A whole body read as text (invalid UTF-8 replaced), whatever the status.
struct Reply {
  long status = 0;
  std::string text;
};

// send() and read the whole body: a failed read gives "读取响应失败：…", a
// body over the cap "读取响应失败：" + kBodyTooLarge. Of a body outside 2xx
// only the first error_bytes are kept (enough for the status error).
Result<Reply> fetch(const Request& request, std::size_t error_bytes);

// One JSON document with optional white space around it (no byte-order
// mark), or nullopt when it is not one or nests deeper than kMaxJsonDepth.
std::optional<json> parse_json_document(std::string_view text);

// The deepest nesting of lists and objects in a JSON text (strings skipped),
// measured before parsing so a hostile document cannot exhaust the stack.
std::size_t json_nesting_depth(std::string_view text);

// The time-out a call uses: its own, unless a test has set another.
std::chrono::milliseconds effective_timeout(std::chrono::milliseconds product);
// The body cap in force.
std::size_t max_body_bytes();

namespace detail {
// Test seam only: every whole-exchange time-out becomes `timeout` and the
// body cap `max_body`, so tests of a stalled or endless service finish
// quickly. Zero restores the product values.
void set_limits_for_tests(std::chrono::milliseconds timeout, std::size_t max_body = 0);
}  // namespace detail

}  // namespace mirvo::http
