/*
 * Sends chat requests to a model service in one of two protocols and brings the answers back to
 * the page. Both commands check the arguments in prepare_ai_request() and turn them into HTTP in
 * ai_http_request(); ai_request() then fetches one JSON document, while ai_request_stream() feeds
 * each 2xx chunk to an AiStreamReader. The reader cuts chunks into lines, handle_sse_line() draws
 * the text out of each event, and take_piece() adds it to the reply and broadcasts it. What must
 * last between chunks is held in the reader and its AiStreamState. finish() has to follow the last
 * feed(), since it handles an unfinished last line and a body that was no event stream.
 */
#include "model_gateway.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <memory>
#include <mutex>

#include "framework/basics.h"
#include "http_client.h"
#include "text.h"

namespace mirvo {

namespace {

constexpr std::size_t kStatusBodyChars = 700;
constexpr std::size_t kNotJsonChars = 300;
// A status error shows at most 700 characters; each comes from at most four
// bytes (an ill-formed byte becomes one U+FFFD), so this many bytes suffice.
constexpr std::size_t kStatusBodyBytes = kStatusBodyChars * 4;
// Both bound the whole exchange, not the wait for the next byte: two minutes for one document,
// three for a stream.
constexpr std::chrono::milliseconds kOneShotTimeout{120'000};
constexpr std::chrono::milliseconds kStreamTimeout{180'000};

bool is_blank(std::string_view text) { return trim_unicode_space(text).empty(); }

// Member `key` of an object, or nullptr.
const json* member(const json* value, const char* key) {
  // Null in gives null out, so lookups nest without checks between them:
  // member(first(member(&event, "choices")), "delta") is null as soon as one step is missing. The
  // result points into the document and is valid only while that lives unchanged.
  if (value == nullptr || !value->is_object()) return nullptr;
  auto it = value->find(key);
  return it == value->end() ? nullptr : &*it;
}

// The first element of a non-empty list, or nullptr.
const json* first(const json* value) {
  if (value == nullptr || !value->is_array() || value->empty()) return nullptr;
  return &(*value)[0];
}

const std::string* text_of(const json* value) {
  return (value != nullptr && value->is_string()) ? value->get_ptr<const std::string*>() : nullptr;
}

// Counts "" as absent, which lets event_piece() go on to the next place where text may be.
const std::string* nonempty_text(const json* value) {
  const std::string* text = text_of(value);
  return (text != nullptr && !text->empty()) ? text : nullptr;
}

}  // namespace

// ---- Request building -----------------------------------------------------------

AiProtocol resolve_ai_protocol(std::string_view protocol) {
  // The length test turns the prefix test into a whole-word one: "Anthropic" matches, "anthropic2"
  // does not. Whatever does not match, an empty string included, means openai.
  if (protocol.size() == 9 && starts_with_ascii_nocase(protocol, "anthropic"))
    return AiProtocol::anthropic;
  return AiProtocol::openai;
}

// Takes off whole runs at each end and does not ask for pairs: "'x` becomes x.
std::string trim_quotes(std::string_view text) {
  auto is_quote = [](char c) { return c == '"' || c == '\'' || c == '`'; };
  while (!text.empty() && is_quote(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_quote(text.back())) text.remove_suffix(1);
  return std::string(text);
}

std::string build_ai_endpoint_url(AiProtocol protocol, std::string_view endpoint) {
  std::string text = trim_unicode_space(endpoint);
  // Method words compare ASCII bytes only, so a multi-byte character can
  // never match part of one.
  for (std::string_view word : {"POST ", "GET ", "PUT ", "PATCH ", "DELETE "}) {
    if (starts_with_ascii_nocase(text, word)) {
      text = trim_unicode_space(std::string_view(text).substr(word.size()));
      break;
    }
  }
  text = trim_unicode_space(trim_quotes(text));
  if (text.empty()) {
    return std::string(protocol == AiProtocol::anthropic ? kDefaultAnthropicEndpoint
                                                         : kDefaultOpenAiEndpoint);
  }
  if (!text.starts_with("http://") && !text.starts_with("https://")) text = "https://" + text;
  while (!text.empty() && text.back() == '/') text.pop_back();

  // Only for the comparisons; the address returned keeps its own letter case, since paths may
  // depend on it.
  const std::string lower = lower_ascii(text);
  if (protocol == AiProtocol::anthropic) {
    if (lower.ends_with("/messages")) return text;
    return text + (lower.ends_with("/v1") ? "/messages" : "/v1/messages");
  }
  // Also covers an address that already ends in "/chat/completions", so nothing is added twice.
  if (lower.ends_with("/completions")) return text;
  return text + (lower.ends_with("/v1") ? "/chat/completions" : "/v1/chat/completions");
}

std::vector<json> filter_chat_messages(const json& messages) {
  std::vector<json> kept;
  if (!messages.is_array()) return kept;
  for (const json& entry : messages) {
    const json* role = member(&entry, "role");
    // System text comes only from AiRequestArgs::system, which build_ai_body() places where the
    // protocol wants it; system entries in the list are dropped.
    if (role != nullptr && role->is_string() && *role == "system") continue;
    // Content has to be text with something visible in it; an entry whose content is a list is
    // left out. Kept entries go on whole, with their other members and in their order.
    const std::string* content = text_of(member(&entry, "content"));
    if (content == nullptr || is_blank(*content)) continue;
    if (json_too_deep(entry)) continue;  // it could not be written out again
    kept.push_back(entry);
  }
  return kept;
}

Result<PreparedAiRequest> prepare_ai_request(const AiRequestArgs& args, bool streaming) {
  PreparedAiRequest request;
  request.protocol = resolve_ai_protocol(args.protocol);
  request.url = build_ai_endpoint_url(request.protocol, args.endpoint);
  request.model = trim_unicode_space(args.model);
  if (request.model.empty()) {
    request.model = std::string(request.protocol == AiProtocol::anthropic ? kDefaultAnthropicModel
                                                                          : kDefaultOpenAiModel);
  }
  request.max_tokens = args.max_tokens.value_or(kDefaultMaxTokens);
  // An explicit 0 is raised to 1; a missing value has already become the default.
  if (request.max_tokens == 0) request.max_tokens = 1;
  double temperature = args.temperature.value_or(kDefaultTemperature);
  // Must come before the clamp: comparisons with NaN are false, so std::clamp would hand it
  // through. Other values are pulled into range, 3.5 to 2.0 and -1 to 0.0.
  if (std::isnan(temperature)) temperature = kDefaultTemperature;
  request.temperature = std::clamp(temperature, 0.0, 2.0);
  request.system = args.system ? trim_unicode_space(*args.system) : std::string();
  request.messages = filter_chat_messages(args.messages);
  // Checked after filtering, so a list of only system or blank entries fails just as an empty one
  // does.
  if (request.messages.empty()) return fail("missing_messages");
  request.api_key = trim_unicode_space(args.api_key);
  request.streaming = streaming;
  return request;
}

json build_ai_body(const PreparedAiRequest& request) {
  json messages = json::array();
  // The system text has one place per protocol: the first message for openai, a member of the body
  // itself for anthropic. An empty one is left out of both.
  if (request.protocol == AiProtocol::openai && !request.system.empty())
    messages.push_back({{"content", request.system}, {"role", "system"}});
  for (const json& entry : request.messages) messages.push_back(entry);

  json body = json::object();
  body["max_tokens"] = request.max_tokens;
  body["messages"] = std::move(messages);
  body["model"] = request.model;
  body["stream"] = request.streaming;
  body["temperature"] = request.temperature;  // a float: 1 is written 1.0
  if (request.protocol == AiProtocol::anthropic && !request.system.empty())
    body["system"] = request.system;
  return body;
}

std::string serialize_ai_body(const json& body) {
  // json objects keep their keys sorted (byte order) at every depth.
  return dump_json(body);
}

std::string http_status_error(long status, std::string_view body) {
  return http::status_error(status, body, kStatusBodyChars);
}

// ---- Sending ----------------------------------------------------------------------

http::Request ai_http_request(const PreparedAiRequest& request) {
  http::Request out;
  out.post = true;
  out.url = request.url;
  out.headers.push_back(request.streaming ? "Accept: text/event-stream"
                                          : "Accept: application/json");
  out.headers.push_back("Content-Type: application/json");
  if (request.protocol == AiProtocol::openai) {
    // With an empty key the header is left out altogether, so an openai service that needs no key
    // can still be called.
    if (!request.api_key.empty()) out.headers.push_back("Authorization: Bearer " + request.api_key);
  } else {
    // Written without a test for an empty key: ai_request() and send_ai_request() refuse one for
    // this protocol before they call this function.
    out.headers.push_back("x-api-key: " + request.api_key);
    out.headers.push_back("anthropic-version: " + std::string(kAnthropicVersion));
  }
  out.body = serialize_ai_body(build_ai_body(request));
  out.timeout = request.streaming ? kStreamTimeout : kOneShotTimeout;
  return out;
}

Result<http::Exchange> send_ai_request(const PreparedAiRequest& request,
                                       const http::BodyReader& reader) {
  if (request.protocol == AiProtocol::anthropic && request.api_key.empty())
    return fail("missing_api_key");
  return http::send(ai_http_request(request), reader);
}

// ---- Streaming -------------------------------------------------------------------

std::string join_content_parts(const json& parts) {
  // Parts may be plain strings or objects with a "text" string; other kinds are passed over, so
  // ["a", {"text": "b"}, 3] gives "ab".
  std::string joined;
  if (!parts.is_array()) return joined;
  for (const json& part : parts) {
    if (const std::string* text = text_of(&part))
      joined += *text;
    else if (const std::string* inner = text_of(member(&part, "text")))
      joined += *inner;
  }
  return joined;
}

std::string extract_reply_text(const json& document) {
  // The first place that holds text wins: the first choice's message, then the three top-level
  // members in order. Plain text is returned untouched, and only joined parts are trimmed. An
  // empty result means that no text was found or that it was empty.
  if (const json* message = member(first(member(&document, "choices")), "message")) {
    const json* content = member(message, "content");
    if (const std::string* text = text_of(content)) return *text;
    if (content != nullptr && content->is_array())
      return trim_unicode_space(join_content_parts(*content));
  }
  for (const char* key : {"output_text", "content", "response"})
    if (const std::string* text = text_of(member(&document, key))) return *text;
  return std::string();
}

std::string format_finish_reason(const std::optional<std::string>& finish_reason) {
  if (!finish_reason) return std::string();
  return "（finish_reason=" + *finish_reason + "）";
}

namespace {

// The piece of reply text one event object carries, or "".
std::string event_piece(const json& event, AiProtocol protocol) {
  // Goes by where the text sits, not by the event's type, so events that carry none (a start, a
  // stop) simply give "".
  if (protocol == AiProtocol::anthropic) {
    if (const std::string* text = nonempty_text(member(member(&event, "delta"), "text")))
      return *text;
    if (const std::string* text = nonempty_text(member(member(&event, "content_block"), "text")))
      return *text;
    return std::string();
  }
  const json* choice = first(member(&event, "choices"));
  const json* content = member(member(choice, "delta"), "content");
  // A list that joins to nothing falls through to the places below, as empty text does. Only one
  // place is used per event, so text repeated in a second one is not added twice.
  if (content != nullptr && content->is_array()) {
    std::string joined = join_content_parts(*content);
    if (!joined.empty()) return joined;
  } else if (const std::string* text = nonempty_text(content)) {
    return *text;
  }
  if (const std::string* text = nonempty_text(member(choice, "text"))) return *text;
  if (const std::string* text = nonempty_text(member(member(choice, "message"), "content")))
    return *text;
  return std::string();
}

void broadcast_piece(fw::App& app, const std::string& request_id, const std::string& piece) {
  // A failure to deliver is not the call's failure.
  (void)app.emit(std::string(kAiStreamEvent), json{{"delta", piece}, {"requestId", request_id}});
}

// The longest start of well-formed UTF-8 text that is at most `bytes` long
// and ends at a character boundary.
std::string_view utf8_prefix_bytes(std::string_view text, std::size_t bytes) {
  // From here on text[bytes] exists, as the text is longer than that. For "aé" (61 C3 A9) and 2
  // bytes, text[2] is a continuation byte, so the cut moves back to 1 and leaves "a".
  if (text.size() <= bytes) return text;
  while (bytes > 0 && (static_cast<unsigned char>(text[bytes]) & 0xC0) == 0x80) --bytes;
  return text.substr(0, bytes);
}

// Appends a piece to the reply and broadcasts it, or, when the reply would
// pass kMaxReplyBytes, the part that fits and then kReplyTooLong.
std::optional<std::string> take_piece(fw::App& app, const std::string& request_id,
                                      AiStreamState& state, std::string piece) {
  // With room for 3 bytes and an ASCII piece of 5, three are added and broadcast before the error
  // is returned; a piece that fits exactly is no error.
  const std::size_t room = kMaxReplyBytes - std::min(kMaxReplyBytes, state.reply.size());
  const bool too_long = piece.size() > room;
  if (too_long) piece = std::string(utf8_prefix_bytes(piece, room));
  if (!piece.empty()) {
    state.reply += piece;
    broadcast_piece(app, request_id, piece);
  }
  if (too_long) return std::string(kReplyTooLong);
  return std::nullopt;
}

}  // namespace

// Returns an error text that ends the call, or nullopt to read on. Each "data:" line is taken as
// one complete JSON event; other lines, and data that does not parse, are passed over.
std::optional<std::string> handle_sse_line(std::string_view line, AiProtocol protocol,
                                           const std::string& request_id, AiStreamState& state,
                                           fw::App& app) {
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  const std::string trimmed = trim_unicode_space(line);
  if (!trimmed.starts_with("data:")) return std::nullopt;
  const std::string payload = trim_unicode_space(std::string_view(trimmed).substr(5));
  // "[DONE]" is not JSON and does not stop the reading: the stream ends when the body does.
  if (payload.empty() || payload == "[DONE]") return std::nullopt;
  std::optional<json> event = http::parse_json_document(payload);
  if (!event) return std::nullopt;
  state.saw_event_data = true;

  // Takes both {"error": {"message": "x"}} and {"error": "x"}, each giving x after the prefix.
  if (const json* error = member(&*event, "error")) {
    const std::string* message = text_of(member(error, "message"));
    if (message == nullptr) message = text_of(error);
    return "接口返回错误：" + (message != nullptr ? *message : std::string("未知错误"));
  }
  // The first reason given as text is kept for finish() to report. A null one, as sent while the
  // text is still coming, is not text and leaves the search open.
  if (!state.finish_reason) {
    for (const json* reason :
         {member(first(member(&*event, "choices")), "finish_reason"),
          member(member(&*event, "delta"), "stop_reason"), member(&*event, "stop_reason")}) {
      if (const std::string* text = text_of(reason)) {
        state.finish_reason = *text;
        break;
      }
    }
  }
  return take_piece(app, request_id, state, event_piece(*event, protocol));
}

AiStreamReader::AiStreamReader(fw::App& app, AiProtocol protocol, std::string request_id)
    : app_(app), protocol_(protocol), request_id_(std::move(request_id)) {}

void AiStreamReader::stop_keeping_body() {
  keep_body_ = false;
  // The swap gives the memory back at once; clear() may keep the capacity for the rest of the
  // stream.
  std::string().swap(state_.raw_body);
}

std::optional<std::string> AiStreamReader::feed(std::string_view chunk) {
  // What is left from the last call holds no line feed, so only the new bytes are searched. With
  // "data: {" (7 bytes) waiting and "}\n\nda" arriving, the search starts at 7, finds line ends at
  // 8 and 9, and leaves "da" for the next chunk.
  std::size_t scan_from = state_.line_buffer.size();
  state_.line_buffer.append(chunk);
  // Kept because a service may answer a streaming request with one ordinary JSON document, which
  // finish() then reads from here.
  if (keep_body_) {
    state_.raw_body.append(chunk);
    // A JSON document begins, after its white space, with one of these; a
    // body that begins otherwise ("data:", "event:", ":") is an event stream.
    if (!body_start_seen_) {
      const std::size_t start = chunk.find_first_not_of(" \t\r\n");
      if (start != std::string_view::npos) {
        body_start_seen_ = true;
        if (std::string_view("{[\"-0123456789tfn").find(chunk[start]) == std::string_view::npos)
          stop_keeping_body();
      }
    }
  }

  std::size_t line_start = 0;
  std::optional<std::string> error;
  for (std::size_t end;
       !error && (end = state_.line_buffer.find('\n', scan_from)) != std::string::npos;) {
    // Decoded only when the line is complete: a character split between two chunks would otherwise
    // turn into replacement characters.
    const std::string line =
        utf8_lossy(std::string_view(state_.line_buffer).substr(line_start, end + 1 - line_start));
    line_start = scan_from = end + 1;
    // A line that begins with "data:" starts outside any JSON text (a JSON
    // string holds no raw line feed) with a letter no document has there.
    if (keep_body_ && trim_unicode_space(line).starts_with("data:")) stop_keeping_body();
    error = handle_sse_line(line, protocol_, request_id_, state_, app_);
  }
  // Removes the handled lines in one step, so the rest is moved once per chunk and not once per
  // line.
  state_.line_buffer.erase(0, line_start);
  if (error) return error;
  // A line that never ends, or a whole-document body that outgrows any
  // reply within the limit, ends the call as a reply too long. An event
  // stream's body is not kept, so a long run of events that carry no reply
  // text (a model's reasoning) is read on to its answer.
  if (state_.line_buffer.size() > kMaxStreamBufferBytes ||
      state_.raw_body.size() > kMaxStreamBufferBytes)
    return std::string(kReplyTooLong);
  return std::nullopt;
}

Result<std::string> AiStreamReader::finish() {
  // The last line may come without a line feed, and then feed() has left it in the buffer.
  if (!state_.line_buffer.empty()) {
    const std::string line = utf8_lossy(state_.line_buffer);
    state_.line_buffer.clear();
    if (auto error = handle_sse_line(line, protocol_, request_id_, state_, app_))
      return fail(*error);
  }
  // No event brought visible text, so the body is tried as a single document. For an event stream
  // raw_body is empty and does not parse, which leads straight to the error below.
  if (is_blank(state_.reply)) {
    if (std::optional<json> document = http::parse_json_document(utf8_lossy(state_.raw_body))) {
      std::string text = extract_reply_text(*document);
      if (!is_blank(text)) {
        // The reply may hold white space from events; it goes, so that the document's text stands
        // alone.
        state_.reply.clear();
        if (auto error = take_piece(app_, request_id_, state_, std::move(text)))
          return fail(*error);
      }
    }
  }
  if (is_blank(state_.reply)) {
    // The prefix tells the two cases apart: events came but carried no text, or nothing could be
    // read as an event at all.
    return fail(std::string(state_.saw_event_data ? "SSE" : "非 SSE") + " 流式响应没有正文" +
                format_finish_reason(state_.finish_reason));
  }
  return state_.reply;
}

// ---- Commands ------------------------------------------------------------------------

fw::CommandResult ai_request(fw::App&, const AiRequestArgs& args) {
  auto request = prepare_ai_request(args, /*streaming=*/false);
  if (!request) return fail(request.error());
  // Repeated from send_ai_request(), because this path goes through http::fetch() instead.
  if (request->protocol == AiProtocol::anthropic && request->api_key.empty())
    return fail("missing_api_key");

  auto reply =
      http::fetch(ai_http_request(*request), kStatusBodyBytes, {kMaxReplyBytes, kReplyTooLong});
  if (!reply) return fail(reply.error());
  if (!http::is_2xx(reply->status)) return fail(http_status_error(reply->status, reply->text));
  std::optional<json> document = http::parse_json_document(reply->text);
  if (!document) return fail("返回内容不是 JSON：" + utf8_prefix_chars(reply->text, kNotJsonChars));
  // The page gets the whole document here, whereas the streaming command returns only the reply
  // text.
  return *std::move(document);
}

fw::CommandResult ai_request_stream(fw::App& app, const std::string& request_id,
                                    const AiRequestArgs& args) {
  auto request = prepare_ai_request(args, /*streaming=*/true);
  if (!request) return fail(request.error());

  AiStreamReader reader(app, request->protocol, request_id);
  std::string error_body;
  // Set inside the callback, whose false return ends the transfer. send() counts such an end as no
  // error, so the reason has to be carried out in this variable.
  std::optional<std::string> stream_error;
  auto exchange = send_ai_request(*request, [&](long status, std::string_view chunk) {
    if (!http::is_2xx(status)) return http::keep_error_head(error_body, chunk, kStatusBodyBytes);
    stream_error = reader.feed(chunk);
    return !stream_error;
  });
  if (!exchange) return fail(exchange.error());
  // An error body cut at kStatusBodyBytes has no read_error and is still shown.
  if (!http::is_2xx(exchange->status)) {
    // A body that cannot be read to its end counts as empty.
    return fail(http_status_error(exchange->status,
                                  exchange->read_error ? std::string_view() : error_body));
  }
  // Comes before finish(), which would otherwise treat a stream broken off by an error as
  // complete.
  if (stream_error) return fail(*stream_error);
  if (exchange->read_error) return fail("读取流式响应失败：" + *exchange->read_error);
  auto reply = reader.finish();
  if (!reply) return fail(reply.error());
  // The full reply is returned as well, so the caller need not put the broadcast pieces together.
  return json(*std::move(reply));
}

}  // namespace mirvo
