// Chat requests to the user's own model service (OpenAI-compatible or
// Anthropic-style), one-shot and streamed.
//
// Both commands share one front half: normalise the arguments
// (prepare_ai_request), build the provider's JSON body (build_ai_body) and
// the HTTP request (ai_http_request), and post it with a fresh libcurl handle
// (http::fetch for the one-shot, send_ai_request for the stream). The one-shot
// command hands the service's JSON reply back unchanged; the streamed one splits the
// body into server-sent-event lines and broadcasts every piece of reply text
// as "mirvo://ai-stream" {delta, requestId} before it answers.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "framework/framework.h"
#include "http_client.h"
#include "shared_names.h"

namespace mirvo {

struct AiRequestArgs {
  std::string protocol;
  std::string endpoint;
  std::string api_key;
  std::string model;
  json messages;
  std::optional<std::string> system;
  std::optional<uint32_t> max_tokens;
  std::optional<double> temperature;
};

// Both are waiting commands: each runs on a detached thread of its own
// (App::spawn_waiting) and blocks in one libcurl exchange until it is done.
//
// ai_request sends with http::fetch: an Anthropic-style request without a key
// fails with "missing_api_key" before anything is sent; otherwise one POST,
// 120 s for the whole exchange, a 2xx body of at most kMaxReplyBytes (more
// ends the transfer with kReplyTooLong), the body parsed as one JSON document
// and returned unchanged ("返回内容不是 JSON：" and its first 300 characters
// when it is not one). A status outside 2xx gives http_status_error.
// ai_request_stream sends with send_ai_request (180 s for the whole exchange)
// and reads the body through an AiStreamReader.
fw::CommandResult ai_request(fw::App& app, const AiRequestArgs& args);
fw::CommandResult ai_request_stream(fw::App& app, const std::string& request_id,
                                    const AiRequestArgs& args);

// ---- Request building ---------------------------------------------------------

enum class AiProtocol { openai, anthropic };

// The default request addresses; the pages use the same two values.
inline constexpr std::string_view kDefaultOpenAiEndpoint =
    "https://api.openai.com/v1/chat/completions";
inline constexpr std::string_view kDefaultAnthropicEndpoint =
    "https://api.anthropic.com/v1/messages";
inline constexpr std::string_view kDefaultOpenAiModel = "gpt-4o-mini";
inline constexpr std::string_view kDefaultAnthropicModel = "claude-3-5-sonnet-latest";
inline constexpr std::string_view kAnthropicVersion = "2023-06-01";
inline constexpr uint32_t kDefaultMaxTokens = 1600;
inline constexpr double kDefaultTemperature = 0.7;

// The stream event and its payload keys.
inline constexpr std::string_view kAiStreamEvent = shared::kEventAiStream;

// The most reply text one call takes in. A streamed reply that runs past it
// has its pieces up to the limit broadcast and then fails with
// kReplyTooLong; a one-shot body past it is refused with the same text. In
// both the transfer is aborted at once, so memory stays bounded whatever the
// service sends.
inline constexpr std::size_t kMaxReplyBytes = std::size_t{1} << 20;
inline constexpr std::string_view kReplyTooLong = "回复太长，已停止接收";
// What a stream may hold besides the reply: one line not yet ended, or the
// body kept for the whole-document fallback. Room for a line or document
// carrying a whole kMaxReplyBytes reply written with \u escapes (six bytes a
// byte at worst) and its wrapping.
inline constexpr std::size_t kMaxStreamBufferBytes = 8 * kMaxReplyBytes;

struct PreparedAiRequest {
  AiProtocol protocol = AiProtocol::openai;
  std::string url;
  std::string model;                         // never empty
  uint32_t max_tokens = 1;                   // at least 1
  double temperature = kDefaultTemperature;  // within 0..2
  std::string system;                        // trimmed; empty: none
  std::vector<json> messages;                // kept entries, unchanged, in order
  std::string api_key;                       // trimmed
  bool streaming = false;
};

// "anthropic" (exactly nine characters, any ASCII case) or openai.
AiProtocol resolve_ai_protocol(std::string_view protocol);
// The complete request address for a typed endpoint (may be empty).
std::string build_ai_endpoint_url(AiProtocol protocol, std::string_view endpoint);
// Removes double quotes, apostrophes and backticks from both ends.
std::string trim_quotes(std::string_view text);
// The entries to send: objects whose role is not "system" and whose content
// is a text that is not blank. An entry that is not a list gives none.
std::vector<json> filter_chat_messages(const json& messages);
// Normalised request, or the bare code "missing_messages".
Result<PreparedAiRequest> prepare_ai_request(const AiRequestArgs& args, bool streaming);
// The provider's request body (an object; keys come out sorted).
json build_ai_body(const PreparedAiRequest& request);
// The body as it goes on the wire: compact, non-ASCII unescaped, invalid
// UTF-8 in a string written as U+FFFD.
std::string serialize_ai_body(const json& body);
// "HTTP <status>: " and the first 700 characters of the body (invalid UTF-8
// shown as U+FFFD).
std::string http_status_error(long status, std::string_view body);

// ---- Sending ------------------------------------------------------------------

// The HTTP request of a prepared call: address, headers, body, time-out.
http::Request ai_http_request(const PreparedAiRequest& request);
// Posts the request with a new client, blocking the calling thread until the
// exchange ends. An Anthropic-style request without a key fails with
// "missing_api_key" and sends nothing; an OpenAI-compatible one without a key
// is sent without an Authorization header. Otherwise it fails only before or
// without a response head, with "无法创建网络客户端：…" or "网络不可达：…".
Result<http::Exchange> send_ai_request(const PreparedAiRequest& request,
                                       const http::BodyReader& reader);

// ---- Streaming ------------------------------------------------------------------

struct AiStreamState {
  std::string reply;        // every piece so far, in order
  std::string line_buffer;  // bytes not yet ended by a line feed
  std::string raw_body;     // the body so far, kept only while it may be one JSON document
  bool saw_event_data = false;
  std::optional<std::string> finish_reason;
};

// Handles one line of the event stream: records the finish reason, appends
// the line's piece of text to the reply and broadcasts it. Returns an error
// text that ends the call ("接口返回错误：…", or kReplyTooLong once the reply
// would pass kMaxReplyBytes: the part of the piece that fits, cut at a
// character boundary, is still appended and broadcast).
std::optional<std::string> handle_sse_line(std::string_view line, AiProtocol protocol,
                                           const std::string& request_id, AiStreamState& state,
                                           fw::App& app);
// The reply text of a whole JSON reply document, or "".
std::string extract_reply_text(const json& document);
// The texts of a list of content parts, concatenated.
std::string join_content_parts(const json& parts);
// "（finish_reason=…）" or "".
std::string format_finish_reason(const std::optional<std::string>& finish_reason);

// Reads an event-stream body chunk by chunk: splits it into lines on raw
// bytes and hands each whole line, decoded once, to handle_sse_line.
class AiStreamReader {
 public:
  AiStreamReader(fw::App& app, AiProtocol protocol, std::string request_id);
  // Feeds the next chunk; an error text ends the call.
  std::optional<std::string> feed(std::string_view chunk);
  // The end of the body: the last unended line, the whole-body fallback and
  // the final answer (the whole reply text, or an error text).
  Result<std::string> finish();
  const AiStreamState& state() const { return state_; }

 private:
  // Drops the body kept for the whole-document fallback and keeps no more:
  // the body has shown itself an event stream, which no JSON document is.
  void stop_keeping_body();

  fw::App& app_;
  AiProtocol protocol_;
  std::string request_id_;
  AiStreamState state_;
  bool keep_body_ = true;
  bool body_start_seen_ = false;  // a byte other than JSON white space arrived
};

}  // namespace mirvo
