/*
 * Carries out one HTTP exchange per call on a fresh libcurl handle and turns its outcome into a
 * status, a text or an error message. send() prepares the handle and blocks in curl_easy_perform
 * while three callbacks share one Transfer on its stack: on_header and on_body record the status
 * and when data last came, on_body hands each chunk to the caller's reader, and on_progress ends
 * an error body that stalls. fetch() is send() with a reader that gathers the body up to a limit.
 * The functions after it cut, clean and parse the text that came.
 */
#include "http_client.h"

#include <curl/curl.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <memory>
#include <mutex>

#include "context.h"
#include "framework/basics.h"
#include "text.h"

namespace mirvo::http {

namespace {

// Zero means no override. Atomic, so a test may set it while calls on other threads read it.
std::atomic<long long> test_timeout_ms{0};

// The global set-up has to be done before a handle is made; call_once makes concurrent first calls
// wait for the one that runs it.
void init_curl_once() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct CurlDeleter {
  void operator()(CURL* curl) const { curl_easy_cleanup(curl); }
};
struct SlistDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
struct UrlDeleter {
  void operator()(CURLU* url) const { curl_url_cleanup(url); }
};

// Gives "general text (detail)" when the error buffer holds something, else the general text
// alone. Line breaks at the end of the detail go, so the closing bracket follows it directly.
std::string curl_error_text(CURLcode code, const char* detail) {
  std::string text = curl_easy_strerror(code);
  if (detail != nullptr && *detail != '\0') {
    std::string extra = detail;
    while (!extra.empty() && (extra.back() == '\n' || extra.back() == '\r')) extra.pop_back();
    text += " (" + extra + ")";
  }
  return text;
}

// Why no request can be built from these parts, if it cannot: the address
// must parse as an address with a host, and no header may hold a line break
// or NUL (user input must never split a header).
std::optional<std::string> builder_error(const Request& request) {
  std::unique_ptr<CURLU, UrlDeleter> url(curl_url());
  if (!url) return "builder error: out of memory";
  // Without flags libcurl guesses no scheme, so "host/path" is refused here rather than sent
  // somewhere by default.
  CURLUcode rc = curl_url_set(url.get(), CURLUPART_URL, request.url.c_str(), 0);
  // c_str() ends at the first NUL, so libcurl has judged only the part before it; an address with
  // a NUL inside is refused as a whole.
  if (rc == CURLUE_OK && request.url.find('\0') != std::string::npos) rc = CURLUE_MALFORMED_INPUT;
  if (rc != CURLUE_OK)
    return std::string("builder error: relative URL without a base or invalid address (") +
           curl_url_strerror(rc) + ")";
  // The explicit length 3 keeps the NUL in the search set; a plain literal would end before it.
  for (const std::string& header : request.headers)
    if (header.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos)
      return std::string("builder error: a header holds a line break or NUL character");
  return std::nullopt;
}

// What the callbacks of one exchange share. It lives on send()'s stack, which is enough because
// curl_easy_perform makes the callbacks before it returns.
struct Transfer {
  CURL* curl = nullptr;
  const BodyReader* reader = nullptr;
  long status = 0;
  bool head_received = false;
  // Tells an end chosen here from a broken transfer: curl_easy_perform reports an error code for
  // both, and only the second may become a read_error.
  bool stopped = false;
  // When the last byte of the body (or the head) arrived: an error body that
  // stalls is not waited for.
  std::chrono::steady_clock::time_point last_data{};
};

constexpr std::chrono::seconds kErrorBodyStall{2};

// Gets the head line by line; the empty line closes it, and only then is the status taken as
// final. Returning anything but the full size would abort the transfer.
size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto& transfer = *static_cast<Transfer*>(user);
  std::string_view line(data, size * count);
  if (line == "\r\n" || line == "\n") {
    long code = 0;
    curl_easy_getinfo(transfer.curl, CURLINFO_RESPONSE_CODE, &code);
    if (code >= 200) {  // an interim 1xx head is followed by the real one
      transfer.status = code;
      transfer.head_received = true;
      transfer.last_data = std::chrono::steady_clock::now();
    }
  }
  return size * count;
}

size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto& transfer = *static_cast<Transfer*>(user);
  // Body bytes mean the head is over even if on_header saw no closing line, so the status is asked
  // for here before the reader needs it.
  if (!transfer.head_received) {
    curl_easy_getinfo(transfer.curl, CURLINFO_RESPONSE_CODE, &transfer.status);
    transfer.head_received = true;
  }
  transfer.last_data = std::chrono::steady_clock::now();
  bool go_on = false;
  try {
    go_on = (*transfer.reader)(transfer.status, std::string_view(data, size * count));
  } catch (...) {
    go_on = false;  // never let an exception cross libcurl
  }
  if (!go_on) {
    transfer.stopped = true;
    return CURL_WRITEFUNC_ERROR;
  }
  return size * count;
}

// libcurl asks about once a second, and at every chunk. A body outside 2xx
// only has to show the head of its text: once it has sent nothing for a
// while, the call answers with what came (stopped, so not a read error)
// instead of waiting out the whole time-out.
int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto& transfer = *static_cast<Transfer*>(user);
  // Before the head, and within a 2xx body, only the overall time-out applies, so a model may
  // pause longer than two seconds. A 500 that sends 100 bytes and falls silent ends at the first
  // call at least two seconds later.
  if (!transfer.head_received || is_2xx(transfer.status)) return 0;
  const auto idle = std::chrono::steady_clock::now() - transfer.last_data;
  if (idle < kErrorBodyStall) return 0;
  transfer.stopped = true;
  return 1;
}

}  // namespace

std::chrono::milliseconds effective_timeout(std::chrono::milliseconds product) {
  const long long test = test_timeout_ms.load();
  return test > 0 ? std::chrono::milliseconds(test) : product;
}

Result<Exchange> send(const Request& request, const BodyReader& reader) {
  init_curl_once();
  std::unique_ptr<CURL, CurlDeleter> handle(curl_easy_init());
  if (!handle) return fail("无法创建网络客户端：curl_easy_init failed");
  CURL* curl = handle.get();
  if (auto error = builder_error(request)) return fail("网络不可达：" + *error);

  curl_slist* raw_headers = nullptr;
  for (const std::string& header : request.headers)
    raw_headers = curl_slist_append(raw_headers, header.c_str());
  if (request.post) raw_headers = curl_slist_append(raw_headers, "Expect:");  // no 100-continue
  // Owns the list until send() returns: libcurl keeps only the pointer, so the list must outlive
  // the transfer.
  std::unique_ptr<curl_slist, SlistDeleter> headers(raw_headers);
  if (!headers && !request.headers.empty()) return fail("无法创建网络客户端：out of memory");

  const std::string user_agent(embedded::kData.user_agent);
  std::array<char, CURL_ERROR_SIZE> error_buffer{};
  Transfer transfer{curl, &reader};
  const long timeout = static_cast<long>(effective_timeout(request.timeout).count());

  curl_easy_setopt(curl, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);  // a key never goes elsewhere
  // Keeps libcurl from using signals for its time-outs, which would affect the whole
  // multi-threaded process.
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, timeout);
  curl_easy_setopt(curl, CURLOPT_USERAGENT, user_agent.c_str());
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers.get());
  if (request.post) {
    curl_easy_setopt(curl, CURLOPT_POST, 1L);
    // libcurl does not copy the body, so the request must stay alive through the call; the
    // explicit size lets it hold NUL bytes.
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, request.body.data());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE,
                     static_cast<curl_off_t>(request.body.size()));
  } else {
    curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
  }
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error_buffer.data());
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &transfer);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &transfer);
  curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, on_progress);
  curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &transfer);
  // The progress callback is not called at all while this option has its default of 1.
  curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);

  const CURLcode code = curl_easy_perform(curl);
  // on_body sets head_received too, so in this branch the reader has never run.
  if (!transfer.head_received) {
    if (code == CURLE_OK) {  // a head without any body still reports its status
      curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &transfer.status);
      return Exchange{transfer.status, std::nullopt};
    }
    if (code == CURLE_URL_MALFORMAT || code == CURLE_UNSUPPORTED_PROTOCOL)
      return fail("网络不可达：builder error: " + curl_error_text(code, error_buffer.data()));
    return fail("网络不可达：" + curl_error_text(code, error_buffer.data()));
  }
  Exchange exchange{transfer.status, std::nullopt};
  // Once a head has come, a failure no longer fails send(): the caller gets the status together
  // with read_error and decides.
  if (code != CURLE_OK && !transfer.stopped)
    exchange.read_error = curl_error_text(code, error_buffer.data());
  return exchange;
}

Result<Reply> fetch(const Request& request, std::size_t error_bytes, const BodyLimit& limit) {
  std::string body;
  bool too_large = false;
  const std::size_t cap = limit.bytes;
  auto exchange = send(request, [&](long status, std::string_view chunk) {
    if (!is_2xx(status)) return keep_error_head(body, chunk, error_bytes);
    // With a cap of 10, 8 bytes held and a chunk of 5, room is 2: two bytes are kept, and 5 > 2
    // ends the transfer. A body of exactly 10 passes.
    const std::size_t room = cap - std::min(cap, body.size());
    body.append(chunk.substr(0, room));
    if (chunk.size() > room) {
      too_large = true;
      return false;
    }
    return true;
  });
  if (!exchange) return fail(exchange.error());
  // A transfer stopped by the reader carries no read_error, so without this test the cut body
  // would pass for a whole one.
  if (too_large) return fail(std::string(limit.too_large));
  if (exchange->read_error) return fail("读取响应失败：" + *exchange->read_error);
  return Reply{exchange->status, utf8_lossy(body)};
}

// The inner min keeps the subtraction from wrapping below zero. With bytes 10, 8 held and a chunk
// of 5, two are added and the result is false.
bool keep_error_head(std::string& head, std::string_view chunk, std::size_t bytes) {
  head.append(chunk.substr(0, bytes - std::min(bytes, head.size())));
  return head.size() < bytes;
}

std::string status_error(long status, std::string_view body, std::size_t chars) {
  return "HTTP " + std::to_string(status) + ": " + utf8_prefix_chars(utf8_lossy(body), chars);
}

std::optional<json> parse_json_document(std::string_view text) {
  // json::parse would skip the mark by itself, so it has to be refused beforehand.
  if (text.starts_with("\xEF\xBB\xBF")) return std::nullopt;  // no byte-order mark
  // Measured on the raw text, so a document nested too deep is refused before a value is built
  // from it.
  if (json_nesting_depth(text) > kMaxJsonDepth) return std::nullopt;
  json value = json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (value.is_discarded()) return std::nullopt;
  return value;
}

namespace detail {
void set_limits_for_tests(std::chrono::milliseconds timeout) {
  test_timeout_ms = timeout.count() > 0 ? timeout.count() : 0;
}
}  // namespace detail

}  // namespace mirvo::http
