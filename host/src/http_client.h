// The one HTTP client of the host, for the model gateway and http_get_json:
// a fresh libcurl handle per call, the user agent, http and https only, no
// redirects, one time-out for the whole exchange, a cap on the body kept in
// memory (each caller names its own), and a JSON reader that refuses
// documents nested too deep.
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

struct Request {
  bool post = false;  // GET otherwise
  std::string url;
  std::vector<std::string> headers;      // "Name: value"
  std::string body;                      // POST only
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
// A body outside 2xx that sends nothing for two seconds ends there, without a
// read error: its status and the text that came are the answer.
Result<Exchange> send(const Request& request, const BodyReader& reader);

// A whole body read as text (invalid UTF-8 replaced), whatever the status.
struct Reply {
  long status = 0;
  std::string text;
};

// The most of a 2xx body a call keeps, and the call's whole error text once
// a body runs past it (the transfer is then aborted, so nothing more is
// read).
struct BodyLimit {
  std::size_t bytes = 0;
  std::string_view too_large;
};

// send() and read the whole body: a failed read gives "读取响应失败：…", a
// 2xx body over limit.bytes limit.too_large. Of a body outside 2xx only the
// first error_bytes are read (enough for the status error): the transfer
// ends there, so an error body that never ends still answers at once.
Result<Reply> fetch(const Request& request, std::size_t error_bytes, const BodyLimit& limit);

// A BodyReader's step for a body outside 2xx: appends to `head` what fits in
// `bytes` and returns whether more is wanted (false once `bytes` are kept).
// Stopping there loses nothing a status error shows when `bytes` is four
// times the characters it shows.
bool keep_error_head(std::string& head, std::string_view chunk, std::size_t bytes);

// Whether a status is a success: 200 to 299.
constexpr bool is_2xx(long status) { return status >= 200 && status <= 299; }

// The error text of a status outside 2xx: "HTTP <status>: " and the first
// `chars` characters of the body, its invalid UTF-8 shown as U+FFFD.
std::string status_error(long status, std::string_view body, std::size_t chars);

// One JSON document with optional white space around it (no byte-order
// mark), or nullopt when it is not one or nests deeper than kMaxJsonDepth.
std::optional<json> parse_json_document(std::string_view text);

// The time-out a call uses: its own, unless a test has set another.
std::chrono::milliseconds effective_timeout(std::chrono::milliseconds product);

namespace detail {
// Test seam only: every whole-exchange time-out becomes `timeout`, so tests
// of a stalled service finish quickly. Zero restores the product values.
void set_limits_for_tests(std::chrono::milliseconds timeout);
}  // namespace detail

}  // namespace mirvo::http
