// The model gateway's plain functions: address completion, argument
// normalisation, request bodies, status texts and the event-stream reader.
#include "model_gateway.h"

#include <gtest/gtest.h>

#include <random>

#include "fake/fake_app.h"
#include "framework/basics.h"

namespace mirvo {
namespace {

using fake::Emitted;
using fake::FakeApp;

// The default addresses are held as std::string so that they can fill the expected columns of the
// tables below. They come from the gateway's own constants, so rows using them prove only that a
// default was chosen; DefaultsAreThePublicHosts checks the actual text.
const std::string kOpenAi(kDefaultOpenAiEndpoint);
const std::string kAnthropic(kDefaultAnthropicEndpoint);

// Only the protocol and messages are set and every other field keeps its default, so a test that
// assigns a field afterwards shows the effect of that field alone.
AiRequestArgs args_with(json messages) {
  AiRequestArgs args;
  args.protocol = "openai";
  args.messages = std::move(messages);
  return args;
}

// One non-blank user message is the least that gets past prepare_ai_request, which otherwise fails
// with missing_messages before the field under test matters.
json one_user_line() { return json::parse(R"([{"role":"user","content":"你好"}])"); }

// ---- Address completion -----------------------------------------------------------

struct EndpointCase {
  // Each typed text is checked for both protocols because an ending that is complete for one is
  // only a prefix for the other: ".../messages" is left alone for anthropic but gains
  // "/v1/chat/completions" for openai.
  std::string input;
  std::string openai;
  std::string anthropic;
};

TEST(BuildAiEndpointUrl, CompletesTypedAddresses) {
  const std::vector<EndpointCase> cases = {
      {"", kOpenAi, kAnthropic},
      {" \t\n", kOpenAi, kAnthropic},
      {"\u3000\u0085 ", kOpenAi, kAnthropic},
      {"'\"`'", kOpenAi, kAnthropic},
      {"POST '\"' ", kOpenAi, kAnthropic},
      {"delete ``", kOpenAi, kAnthropic},
      {"post   'host.example/v1/'", "https://host.example/v1/chat/completions",
       "https://host.example/v1/messages"},
      {"host.example/V1", "https://host.example/V1/chat/completions",
       "https://host.example/V1/messages"},
      {"host.example/v2", "https://host.example/v2/v1/chat/completions",
       "https://host.example/v2/v1/messages"},
      {"http://h.example/api/chat/completions///", "http://h.example/api/chat/completions",
       "http://h.example/api/chat/completions/v1/messages"},
      {"h.example/chat/completions//", "https://h.example/chat/completions",
       "https://h.example/chat/completions/v1/messages"},
      {"https://h.example/anything/messages",
       "https://h.example/anything/messages/v1/chat/completions",
       "https://h.example/anything/messages"},
      {"h.example/X/COMPLETIONS", "https://h.example/X/COMPLETIONS",
       "https://h.example/X/COMPLETIONS/v1/messages"},
      {"HTTPS://h.example", "https://HTTPS://h.example/v1/chat/completions",
       "https://HTTPS://h.example/v1/messages"},
      {"例子.测试/v1", "https://例子.测试/v1/chat/completions", "https://例子.测试/v1/messages"},
      {"\u3000例子.测试\u3000", "https://例子.测试/v1/chat/completions",
       "https://例子.测试/v1/messages"},
      // Only one method word goes, and only with a blank after it.
      {"POST GET h.example", "https://GET h.example/v1/chat/completions",
       "https://GET h.example/v1/messages"},
      {"POST\th.example", "https://POST\th.example/v1/chat/completions",
       "https://POST\th.example/v1/messages"},
      {"POST", "https://POST/v1/chat/completions", "https://POST/v1/messages"},
      {"/", "https:/v1/chat/completions", "https:/v1/messages"},
      {"Get 'https://h.example/v1'", "https://h.example/v1/chat/completions",
       "https://h.example/v1/messages"},
      {"PATCH \"http://127.0.0.1:8080\"", "http://127.0.0.1:8080/v1/chat/completions",
       "http://127.0.0.1:8080/v1/messages"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(build_ai_endpoint_url(AiProtocol::openai, c.input), c.openai) << c.input;
    EXPECT_EQ(build_ai_endpoint_url(AiProtocol::anthropic, c.input), c.anthropic) << c.input;
  }
}

// The literals are spelled out here because the other tests compare with the constants themselves
// and would still pass if a default address changed.
TEST(BuildAiEndpointUrl, DefaultsAreThePublicHosts) {
  EXPECT_EQ(kOpenAi, "https://api.openai.com/v1/chat/completions");
  EXPECT_EQ(kAnthropic, "https://api.anthropic.com/v1/messages");
}

// The word is compared without regard to case but is not trimmed, unlike the model and the key, so
// one blank on either side selects openai. An unknown word is no error either: it falls back to
// openai.
TEST(ResolveAiProtocol, OnlyTheExactWordInAnyCaseSelectsAnthropic) {
  const std::vector<std::pair<std::string, AiProtocol>> cases = {
      {"anthropic", AiProtocol::anthropic},
      {"Anthropic", AiProtocol::anthropic},
      {"ANTHROPIC", AiProtocol::anthropic},
      {" anthropic", AiProtocol::openai},
      {"anthropic ", AiProtocol::openai},
      {"anthropics", AiProtocol::openai},
      {"", AiProtocol::openai},
      {"openai", AiProtocol::openai},
      {"claude", AiProtocol::openai},
  };
  for (const auto& [input, expected] : cases)
    EXPECT_EQ(resolve_ai_protocol(input), expected) << "'" << input << "'";
}

// The three quote characters are stripped in any mixture and need not pair up; stripping stops at
// the first other character. A blank is such a character, so " 'x' " comes back unchanged, and
// quotes inside the text stay.
TEST(TrimQuotes, RemovesQuoteCharactersAtBothEndsOnly) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"`'\"x\"'`", "x"}, {"'a'b'", "a'b"}, {" 'x' ", " 'x' "},
      {"'''", ""},        {"", ""},         {"\"你好\"", "你好"},
  };
  for (const auto& [input, expected] : cases) EXPECT_EQ(trim_quotes(input), expected) << input;
}

// The pieces include a lone invalid byte, a character cut short and a NUL. The NUL is built with a
// length because the literal "\0" would convert to an empty string and test nothing.
TEST(BuildAiEndpointUrl, AnyTypedTextGivesAnAddressWithTheProtocolsPath) {
  // Random texts made of the pieces that matter to the completion rules.
  const std::vector<std::string> pieces = {"POST ",
                                           "get ",
                                           "'",
                                           "\"",
                                           "`",
                                           "/",
                                           "//",
                                           "v1",
                                           "V1",
                                           "/v2",
                                           " ",
                                           "\t",
                                           "\u3000",
                                           "\u0085",
                                           "\xff",
                                           "\xe4\xbd",
                                           "\r\n",
                                           std::string(1, '\0'),
                                           "例",
                                           "http://",
                                           "HTTPS://",
                                           "/messages",
                                           "/chat/completions",
                                           "h.example"};
  // The seed is fixed and the standard defines the output of mt19937, so each run tries the same
  // 3000 texts and a failure can be repeated. Indexes use a plain modulo, since the standard
  // distributions may differ between libraries.
  std::mt19937 random(20261217);
  for (int i = 0; i < 3000; ++i) {
    std::string typed;
    // The count runs from 0 to 7 pieces, so empty text is among the inputs too.
    for (int n = random() % 8; n > 0; --n) typed += pieces[random() % pieces.size()];
    for (AiProtocol protocol : {AiProtocol::openai, AiProtocol::anthropic}) {
      std::string url = build_ai_endpoint_url(protocol, typed);
      // An ending that was already typed keeps its own case, as "h.example/X/COMPLETIONS" does in
      // the table above, so the ending is checked on a lowered copy.
      const std::string lower = lower_ascii(url);
      // A typed "/" alone completes to "https:/v1/…": slashes are trimmed after
      // the scheme is added, so only "http:" or "https:" is certain.
      EXPECT_TRUE(url.starts_with("http:") || url.starts_with("https:")) << url;
      // The check asks for "/completions" without "/chat", because any typed path with that last
      // segment counts as complete for openai.
      EXPECT_TRUE(lower.ends_with(protocol == AiProtocol::openai ? "/completions" : "/messages"))
          << url;
    }
  }
}

// ---- Argument normalisation -------------------------------------------------------------

TEST(PrepareAiRequest, NormalisesLimitsTemperatureModelAndTexts) {
  struct Case {
    // An empty optional stands for an argument the caller left out, which must be told apart from
    // an explicit 0: a missing token limit becomes 1600, while 0 is raised to 1.
    std::optional<uint32_t> max_tokens;
    std::optional<double> temperature;
    uint32_t sent_tokens;
    double sent_temperature;
  };
  // The temperature is clamped to the range 0 to 2, so 5.0 is sent as 2.0 and -1.0 as 0.0. The
  // token limit has a floor of 1 and no ceiling: the largest 32-bit value passes through as it is.
  const std::vector<Case> cases = {
      {std::nullopt, std::nullopt, 1600, 0.7}, {0u, 5.0, 1, 2.0},     {1u, -1.0, 1, 0.0},
      {4294967295u, 2.0, 4294967295u, 2.0},    {420u, 0.0, 420, 0.0}, {7u, 1.25, 7, 1.25},
  };
  for (const auto& c : cases) {
    AiRequestArgs args = args_with(one_user_line());
    args.max_tokens = c.max_tokens;
    args.temperature = c.temperature;
    auto prepared = prepare_ai_request(args, false);
    ASSERT_TRUE(prepared);
    EXPECT_EQ(prepared->max_tokens, c.sent_tokens);
    // Exact comparison of doubles works here because a value is either passed on untouched or
    // replaced by a constant; nothing is computed from it.
    EXPECT_EQ(prepared->temperature, c.sent_temperature);
  }

  AiRequestArgs args = args_with(one_user_line());
  // Trimming covers the ideographic space U+3000 as well as ASCII blanks. A model of blanks alone
  // therefore counts as missing and takes the default, while a blank system text becomes empty.
  args.model = " \u3000 ";
  args.api_key = "  sk-abc\u3000";
  args.system = "  \n ";
  auto openai = prepare_ai_request(args, true);
  ASSERT_TRUE(openai);
  EXPECT_EQ(openai->model, "gpt-4o-mini");
  EXPECT_EQ(openai->api_key, "sk-abc");
  EXPECT_EQ(openai->system, "");
  EXPECT_TRUE(openai->streaming);
  EXPECT_EQ(openai->url, kOpenAi);

  // The same arguments are reused with another protocol, which changes both the default address
  // and, once the model is emptied below, the default model name.
  args.protocol = "Anthropic";
  args.model = "  m-1 ";
  args.system = "  你是棠屿。 ";
  auto anthropic = prepare_ai_request(args, false);
  ASSERT_TRUE(anthropic);
  EXPECT_EQ(anthropic->protocol, AiProtocol::anthropic);
  EXPECT_EQ(anthropic->model, "m-1");
  EXPECT_EQ(anthropic->system, "你是棠屿。");
  EXPECT_EQ(anthropic->url, kAnthropic);
  args.model = "";
  EXPECT_EQ(prepare_ai_request(args, false)->model, "claude-3-5-sonnet-latest");
}

TEST(PrepareAiRequest, MessagesThatKeepNothingAreMissing) {
  // A value that is not a list is treated like an empty list, so a single message object is not
  // wrapped into one. Inside a list, an entry needs an object with a non-blank string as content
  // and a role other than "system"; a number, a list or no content at all drops the entry without
  // an error of its own.
  const std::vector<std::string> cases = {
      "null",
      "{}",
      R"({"role":"user","content":"hi"})",
      "[]",
      R"("hi")",
      R"([{"role":"system","content":"be kind"}])",
      R"([{"role":"user","content":""},{"role":"user","content":" \u3000\n"}])",
      R"([{"role":"user","content":5},{"role":"user","content":["hi"]},{"role":"user"}])",
      R"(["hi", 3, null, [{"content":"x"}]])",
  };
  for (const auto& messages : cases) {
    auto prepared = prepare_ai_request(args_with(json::parse(messages)), true);
    // The assertion must stop the test here, because reading error() makes sense only when the
    // result holds a failure.
    ASSERT_FALSE(prepared) << messages;
    EXPECT_EQ(prepared.error(), "missing_messages") << messages;
  }
}

TEST(FilterChatMessages, KeepsEntriesUnchangedAndInOrder) {
  // Only the exact role "system" is dropped. "System", a numeric role and no role at all are kept,
  // since the content decides the rest. Kept entries are not rebuilt, so blanks around the content
  // and extra members survive.
  const json input = json::parse(R"([
    {"role":"system","content":"dropped"},
    {"role":"System","content":"kept: role compared exactly"},
    {"role":5,"content":"kept: role not a text"},
    {"content":"  kept untrimmed  ","name":"extra","n":[1,2]},
    {"role":"assistant","content":"\u3000"},
    "not an object",
    {"role":"user","content":"最后"}
  ])");
  const std::vector<json> kept = filter_chat_messages(input);
  ASSERT_EQ(kept.size(), 4u);
  json deep = json::array();
  // Each turn wraps the previous value in one more list, giving 100000 levels. Moving avoids
  // copying the whole nest every time.
  for (int i = 0; i < 100000; ++i) deep = json::array({std::move(deep)});
  // This entry has good content and would be kept but for its nesting. Dropping it matters because
  // the JSON library serialises by recursion, one call per level, so such a value could exhaust
  // the stack when the body is written.
  EXPECT_TRUE(
      filter_chat_messages(json::array({{{"content", "hi"}, {"x", std::move(deep)}}})).empty());
  // Positions 0, 4 and 5 of the input are gone (system role, blank content, not an object), so the
  // kept entries match input positions 1, 2, 3 and 6.
  EXPECT_EQ(kept[0], input[1]);
  EXPECT_EQ(kept[1], input[2]);
  EXPECT_EQ(kept[2], input[3]);
  EXPECT_EQ(kept[3], input[6]);
}

// ---- Request bodies --------------------------------------------------------------------

TEST(BuildAiBody, WritesTheProvidersBodiesByteForByte) {
  // Whole bodies can be compared as text because the JSON library keeps object members sorted by
  // key. The input puts "zeta" before "alpha" and "b" before "a" to show that the order in the
  // body does not depend on the order received.
  AiRequestArgs args = args_with(json::parse(
      R"([{"role":"user","content":"你好 \"猫\""},{"role":"system","content":"x"},
          {"role":"assistant","content":"在的","zeta":1,"alpha":{"b":2,"a":1}}])"));
  args.system = " 你是棠屿。 ";
  args.temperature = 1.0;
  args.max_tokens = 420;
  args.model = "m";

  // For openai the system text becomes the first message of the list. The caller's own system
  // message, "x", is filtered out, so this is the only one sent.
  auto openai = prepare_ai_request(args, false);
  ASSERT_TRUE(openai);
  EXPECT_EQ(serialize_ai_body(build_ai_body(*openai)),
            R"({"max_tokens":420,"messages":[{"content":"你是棠屿。","role":"system"},)"
            R"({"content":"你好 \"猫\"","role":"user"},)"
            R"({"alpha":{"a":1,"b":2},"content":"在的","role":"assistant","zeta":1}],)"
            R"("model":"m","stream":false,"temperature":1.0})");

  // For anthropic the system text is a top-level member instead, sorted between "stream" and
  // "temperature". Clearing the temperature also shows the default 0.7 reaching the body.
  args.protocol = "anthropic";
  args.temperature = std::nullopt;
  auto anthropic = prepare_ai_request(args, true);
  ASSERT_TRUE(anthropic);
  EXPECT_EQ(serialize_ai_body(build_ai_body(*anthropic)),
            R"({"max_tokens":420,"messages":[{"content":"你好 \"猫\"","role":"user"},)"
            R"({"alpha":{"a":1,"b":2},"content":"在的","role":"assistant","zeta":1}],)"
            R"("model":"m","stream":true,"system":"你是棠屿。","temperature":0.7})");

  // A system text of blanks must leave the member out altogether rather than send an empty one.
  // The temperature 5 is clamped on the way and written as 2.0, with its decimal point.
  args.system = "\u3000";
  args.temperature = 5;
  auto no_system = prepare_ai_request(args, true);
  EXPECT_EQ(serialize_ai_body(build_ai_body(*no_system)).find("system"), std::string::npos);
  // The closing brace is part of the search text because "temperature" sorts last, so the match
  // also fixes the end of the number.
  EXPECT_NE(serialize_ai_body(build_ai_body(*no_system)).find(R"("temperature":2.0})"),
            std::string::npos);
  args.protocol = "openai";
  args.temperature = -3;
  auto openai_no_system = prepare_ai_request(args, true);
  const std::string body = serialize_ai_body(build_ai_body(*openai_no_system));
  // The quoted word would match both a top-level member and a message with the system role, so
  // neither form may appear.
  EXPECT_EQ(body.find("\"system\""), std::string::npos) << body;
  EXPECT_NE(body.find(R"("temperature":0.0})"), std::string::npos) << body;
}

TEST(BuildAiBody, AnyTextInTheArgumentsGivesValidJson) {
  // These texts try to break the body in different ways: invalid or cut UTF-8, an encoded
  // surrogate, line breaks, a NUL, and quotes that would close the string early. The JSON
  // library's default dump throws on invalid UTF-8, so serialize_ai_body has to handle such bytes
  // itself. The NUL text is given its length of 8 so that it does not end after "nul".
  const std::vector<std::string> texts = {"",
                                          " ",
                                          "\xff\xfe",
                                          "\xe4\xbd",
                                          "a\r\nX-Evil: 1",
                                          std::string("nul\0byte", 8),
                                          "\u3000猫\u0085",
                                          "\"}],\"model\":\"x",
                                          "\\u0000",
                                          "\xed\xa0\x80"};
  for (const auto& text : texts) {
    AiRequestArgs args = args_with(one_user_line());
    args.protocol = "anthropic";
    args.model = text;
    args.system = text;
    args.api_key = text;
    auto prepared = prepare_ai_request(args, true);
    ASSERT_TRUE(prepared);
    const std::string body = serialize_ai_body(build_ai_body(*prepared));
    // With exceptions turned off, parse returns a discarded value for bad JSON, which lets the
    // failure message show the body.
    const json parsed = json::parse(body, nullptr, false);
    ASSERT_FALSE(parsed.is_discarded()) << body;
    // The five members are max_tokens, messages, model, stream and temperature; a system text left
    // after trimming is the sixth. The count also shows that the key set above adds no member to
    // the body.
    EXPECT_EQ(parsed.size(), prepared->system.empty() ? 5u : 6u) << body;
  }
}

// ---- Status texts -------------------------------------------------------------------

TEST(HttpStatusError, CutsTheBodyAt700CharactersNeverInsideOne) {
  // Each of these characters takes three bytes, so 700 of them are 2100 bytes. A limit counted in
  // bytes would keep only 233 and cut into the next one.
  std::string chinese;
  for (int i = 0; i < 1000; ++i) chinese += "错";
  std::string expected_cut;
  for (int i = 0; i < 700; ++i) expected_cut += "错";

  EXPECT_EQ(http_status_error(401, ""), "HTTP 401: ");
  EXPECT_EQ(http_status_error(404, std::string(1000, 'x')), "HTTP 404: " + std::string(700, 'x'));
  EXPECT_EQ(http_status_error(500, chinese), "HTTP 500: " + expected_cut);
  // Each of the two stray bytes gets a replacement character of its own, and so does the character
  // cut short at the end. The error text is thus valid UTF-8 whatever the server sent.
  EXPECT_EQ(http_status_error(502, "a\xff\xfe b\xe9"), "HTTP 502: a\uFFFD\uFFFD b\uFFFD");
  EXPECT_EQ(http_status_error(302, "moved"), "HTTP 302: moved");
}

// ---- Reply texts -----------------------------------------------------------------------

TEST(ExtractReplyText, FirstMatchWins) {
  // The message content in choices comes first, with output_text, content and response as
  // fallbacks. An empty string there is still a match and ends the search, while null or a number
  // is passed over. A plain string keeps its outer blanks, but the list " a", "b " yields "ab". A
  // content list outside choices is not read, so anthropic blocks give nothing.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"choices":[{"message":{"content":"  hi  "}}],"output_text":"no"})", "  hi  "},
      {R"({"choices":[{"message":{"content":""}}],"content":"no"})", ""},
      {R"({"choices":[{"message":{"content":[" a",{"text":"b "},{"type":"x"},7]}}]})", "ab"},
      {R"({"choices":[{"message":{"content":null}}],"output_text":"out"})", "out"},
      {R"({"choices":[],"content":"c"})", "c"},
      {R"({"choices":{"message":{"content":"not a list"}},"response":"r"})", "r"},
      {R"({"output_text":5,"content":"c"})", "c"},
      {R"({"content":[{"type":"text","text":"anthropic blocks"}]})", ""},
      {R"({"response":"r"})", "r"},
      {R"([1,2])", ""},
      {R"(null)", ""},
  };
  for (const auto& [doc, expected] : cases)
    EXPECT_EQ(extract_reply_text(json::parse(doc)), expected) << doc;
}

TEST(JoinContentParts, TextsAndTextMembersOnly) {
  // A part counts if it is a string or an object whose "text" is a string; the number, the null
  // and the nested list are skipped without ending the join.
  EXPECT_EQ(join_content_parts(json::parse(R"(["a",{"text":"b"},{"text":3},null,["c"],"d"])")),
            "abd");
  EXPECT_EQ(join_content_parts(json::parse(R"("not a list")")), "");
  // No reason gives an empty text, so the result can be appended to an error message without a
  // check.
  EXPECT_EQ(format_finish_reason(std::nullopt), "");
  EXPECT_EQ(format_finish_reason("length"), "（finish_reason=length）");
}

// ---- Event-stream lines ------------------------------------------------------------------

struct LineCase {
  AiProtocol protocol;
  std::string line;
  std::string piece;  // "" : no event
  // True once a line's data has parsed as JSON, even if it held no text. "[DONE]", an empty data
  // line and broken JSON leave it false.
  bool saw_event_data;
  std::optional<std::string> finish;  // finish reason recorded from a fresh state
  std::optional<std::string> error;
};

TEST(HandleSseLine, TakesPiecesReasonsAndErrors) {
  const auto O = AiProtocol::openai;
  const auto A = AiProtocol::anthropic;
  // For openai the text comes from delta.content, and an empty value there falls through to "text"
  // or message.content. Neither protocol reads the other's shape. An "error" member counts even
  // when it is null, and it wins over text in the same event, so "lost" is neither stored nor
  // broadcast. The prefix must be lower-case "data:", but blanks before it and a missing blank
  // after it are accepted.
  const std::vector<LineCase> cases = {
      {O, R"(data: {"choices":[{"delta":{"content":"你"}}]})", "你", true, {}, {}},
      {O, "data:{\"choices\":[{\"delta\":{\"content\":\"x\"}}]}\r\n", "x", true, {}, {}},
      {O, "  data: {\"choices\":[{\"delta\":{\"content\":\" y \"}}]}  \n", " y ", true, {}, {}},
      {O, R"(data: {"choices":[{"delta":{"role":"assistant"}}]})", "", true, {}, {}},
      {O, R"(data: {"choices":[{"delta":{"content":""},"text":"t"}]})", "t", true, {}, {}},
      {O, R"(data: {"choices":[{"delta":{"content":["a",{"text":"b"}]}}]})", "ab", true, {}, {}},
      {O,
       R"(data: {"choices":[{"delta":{"content":[]},"message":{"content":"m"}}]})",
       "m",
       true,
       {},
       {}},
      {O, R"(data: {"choices":[{"delta":{},"finish_reason":"stop"}]})", "", true, "stop", {}},
      {O, R"(data: {"choices":[{"finish_reason":null}],"stop_reason":"end"})", "", true, "end", {}},
      {O, R"(data: {"delta":{"text":"anthropic only"}})", "", true, {}, {}},
      {A,
       R"(data: {"type":"content_block_delta","delta":{"type":"text_delta","text":"好"}})",
       "好",
       true,
       {},
       {}},
      {A,
       R"(data: {"type":"content_block_start","content_block":{"type":"text","text":""}})",
       "",
       true,
       {},
       {}},
      {A, R"(data: {"content_block":{"text":"cb"}})", "cb", true, {}, {}},
      {A,
       R"(data: {"type":"message_delta","delta":{"stop_reason":"end_turn"}})",
       "",
       true,
       "end_turn",
       {}},
      {A, R"(data: {"choices":[{"delta":{"content":"openai only"}}]})", "", true, {}, {}},
      {O, "data: [DONE]", "", false, {}, {}},
      {O, "data:", "", false, {}, {}},
      {O, "data: {not json", "", false, {}, {}},
      {O, "event: content_block_delta", "", false, {}, {}},
      {O, ": keep-alive", "", false, {}, {}},
      {O, R"(Data: {"choices":[{"delta":{"content":"x"}}]})", "", false, {}, {}},
      {O, "", "", false, {}, {}},
      {O, R"(data: {"error":{"message":"额度不足"}})", "", true, {}, "接口返回错误：额度不足"},
      {O, R"(data: {"error":"overloaded"})", "", true, {}, "接口返回错误：overloaded"},
      {O, R"(data: {"error":null})", "", true, {}, "接口返回错误：未知错误"},
      {A,
       R"(data: {"error":{"type":"x"},"delta":{"text":"lost"}})",
       "",
       true,
       {},
       "接口返回错误：未知错误"},
  };
  for (const auto& c : cases) {
    FakeApp app;
    // The state is new for each row because it gathers text and keeps its first finish reason, so
    // a shared one would carry results into the next row.
    AiStreamState state;
    auto error = handle_sse_line(c.line, c.protocol, "r1", state, app);
    EXPECT_EQ(error, c.error) << c.line;
    EXPECT_EQ(state.reply, c.piece) << c.line;
    EXPECT_EQ(state.saw_event_data, c.saw_event_data) << c.line;
    EXPECT_EQ(state.finish_reason, c.finish) << c.line;
    std::vector<Emitted> expected;
    // A line without text must not broadcast an empty delta; the expected list then stays empty.
    if (!c.piece.empty())
      expected.push_back({"mirvo://ai-stream", {{"delta", c.piece}, {"requestId", "r1"}}});
    EXPECT_EQ(app.emitted(), expected) << c.line;
  }
}

TEST(HandleSseLine, KeepsTheFirstFinishReasonAndSurvivesAFailedBroadcast) {
  FakeApp app;
  // With this event set to fail, both pieces must still reach the reply: a page that misses a
  // delta does not cost the caller the final answer.
  app.fail("emit mirvo://ai-stream", "no pages");
  AiStreamState state;
  handle_sse_line(R"(data: {"choices":[{"delta":{"content":"a"},"finish_reason":"length"}]})",
                  AiProtocol::openai, "r", state, app);
  handle_sse_line(R"(data: {"choices":[{"delta":{"content":"b"},"finish_reason":"stop"}]})",
                  AiProtocol::openai, "r", state, app);
  // The second line brings "stop", but a recorded reason is not overwritten.
  EXPECT_EQ(state.finish_reason, "length");
  EXPECT_EQ(state.reply, "ab");
}

// ---- The stream reader ---------------------------------------------------------------------

struct StreamOutcome {
  std::vector<std::string> deltas;
  Result<std::string> answer;
};

// Feeds the chunks in order and stops at the first error, as a caller must; finish() is called
// only if every feed succeeded. The app is declared before the reader so that it outlives it.
StreamOutcome read_stream(AiProtocol protocol, const std::vector<std::string>& chunks) {
  FakeApp app;
  AiStreamReader reader(app, protocol, "req-1");
  // The answer needs some value at the start; this one is replaced on both paths below.
  StreamOutcome outcome{{}, fail("not finished")};
  std::optional<std::string> error;
  for (const auto& chunk : chunks)
    if ((error = reader.feed(chunk))) break;
  outcome.answer = error ? Result<std::string>(fail(*error)) : reader.finish();
  // Deltas sent before an error are collected too, so a test can see what the page had already
  // received.
  for (const auto& e : app.emitted()) {
    EXPECT_EQ(e.event, "mirvo://ai-stream");
    EXPECT_EQ(e.payload.at("requestId"), "req-1");
    outcome.deltas.push_back(e.payload.at("delta").get<std::string>());
  }
  return outcome;
}

// The last event has no line break, so only finish() can handle it. It also comes after "[DONE]",
// which shows that this marker does not end the reading.
const std::string kOpenAiStream =
    ": ping\n"
    "data: {\"choices\":[{\"delta\":{\"role\":\"assistant\"}}]}\n\n"
    "data: {\"choices\":[{\"delta\":{\"content\":\"今天\"}}]}\n\n"
    "data:{\"choices\":[{\"delta\":{\"content\":\"也要好好的\"}}]}\n\n"
    "data: [DONE]\n\n"
    "data: {\"choices\":[{\"delta\":{\"content\":\"！\"},\"finish_reason\":\"stop\"}]}";

// Text appears only in the two content_block_delta events. The start event carries an empty text,
// which must not produce a delta, and the "event:" lines are skipped because the type is also in
// the data.
const std::string kAnthropicStream =
    "event: message_start\n"
    "data: {\"type\":\"message_start\",\"message\":{\"content\":[]}}\n\n"
    "event: content_block_start\n"
    "data: "
    "{\"type\":\"content_block_start\",\"index\":0,\"content_block\":{\"type\":\"text\",\"text\":"
    "\"\"}}\n\n"
    "event: content_block_delta\n"
    "data: "
    "{\"type\":\"content_block_delta\",\"delta\":{\"type\":\"text_delta\",\"text\":\"喵，\"}}\n\n"
    "event: content_block_delta\n"
    "data: "
    "{\"type\":\"content_block_delta\",\"delta\":{\"type\":\"text_delta\",\"text\":\"在呢\"}}\n\n"
    "event: message_delta\n"
    "data: {\"type\":\"message_delta\",\"delta\":{\"stop_reason\":\"end_turn\"}}\n\n"
    "event: message_stop\n"
    "data: {\"type\":\"message_stop\"}\n\n";

// Repeats a stream with the other line ending, which adds a cut between "\r" and "\n" to the
// splits tried below.
std::string with_crlf(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (c == '\n') out += '\r';
    out += c;
  }
  return out;
}

TEST(AiStreamReader, EveryTwoChunkSplitGivesTheSameEvents) {
  struct Case {
    AiProtocol protocol;
    std::string body;
    std::vector<std::string> deltas;
  };
  const std::vector<Case> cases = {
      {AiProtocol::openai, kOpenAiStream, {"今天", "也要好好的", "！"}},
      {AiProtocol::openai, with_crlf(kOpenAiStream), {"今天", "也要好好的", "！"}},
      {AiProtocol::anthropic, kAnthropicStream, {"喵，", "在呢"}},
      {AiProtocol::anthropic, with_crlf(kAnthropicStream), {"喵，", "在呢"}},
  };
  for (const auto& c : cases) {
    std::string whole;
    for (const auto& d : c.deltas) whole += d;
    // The cut runs from 0 to the full size, so either chunk may be empty, and it also falls inside
    // "data:" and inside three-byte characters. The reader must join a line before it decodes it,
    // or half a character would turn into U+FFFD.
    for (std::size_t cut = 0; cut <= c.body.size(); ++cut) {
      auto outcome = read_stream(c.protocol, {c.body.substr(0, cut), c.body.substr(cut)});
      ASSERT_EQ(outcome.deltas, c.deltas) << "cut at " << cut;
      ASSERT_EQ(outcome.answer, whole) << "cut at " << cut;
    }
  }
  // One byte at a time as well.
  std::vector<std::string> bytes;
  for (char ch : kOpenAiStream) bytes.emplace_back(1, ch);
  EXPECT_EQ(read_stream(AiProtocol::openai, bytes).answer, "今天也要好好的！");
}

TEST(AiStreamReader, EndOfBodyFallbacksAndFailures) {
  const std::string chat_doc =
      R"({"choices":[{"message":{"role":"assistant","content":" 整段回复 "},"finish_reason":"stop"}]})";
  struct Case {
    AiProtocol protocol;
    std::string body;
    std::vector<std::string> deltas;
    Result<std::string> answer;
  };
  // A body that is one JSON document is sent as a single delta and returned. The failure texts
  // differ: one is for bodies without any event data, the other for events without text, with the
  // finish reason added if known. Two "\n" pieces are broadcast as they arrive, yet the answer
  // fails because the whole reply is blank. An error event ends the reading, so "never" is not
  // sent, and an error on an unfinished last line is still reported by finish().
  const std::vector<Case> cases = {
      {AiProtocol::openai, "\n " + chat_doc + "\n", {" 整段回复 "}, " 整段回复 "},
      {AiProtocol::openai,
       R"({"choices":[{"message":{"content":""}}]})",
       {},
       fail("非 SSE 流式响应没有正文")},
      {AiProtocol::anthropic,
       R"({"content":[{"type":"text","text":"blocks"}],"stop_reason":"end_turn"})",
       {},
       fail("非 SSE 流式响应没有正文")},
      {AiProtocol::openai, "<html>busy</html>", {}, fail("非 SSE 流式响应没有正文")},
      {AiProtocol::openai, "", {}, fail("非 SSE 流式响应没有正文")},
      {AiProtocol::openai,
       "data: {\"choices\":[{\"delta\":{},\"finish_reason\":\"length\"}]}\n",
       {},
       fail("SSE 流式响应没有正文（finish_reason=length）")},
      {AiProtocol::openai,
       "data: {\"choices\":[{\"delta\":{\"content\":\"\\n\"}}]}\n"
       "data: {\"choices\":[{\"delta\":{\"content\":\"\\n\"}}]}\n",
       {"\n", "\n"},
       fail("SSE 流式响应没有正文")},
      {AiProtocol::openai,
       "data: {\"choices\":[{\"delta\":{\"content\":\"部分\"}}]}\n"
       "data: {\"error\":{\"message\":\"rate limited\"}}\n"
       "data: {\"choices\":[{\"delta\":{\"content\":\"never\"}}]}\n",
       {"部分"},
       fail("接口返回错误：rate limited")},
      {AiProtocol::openai,
       "data: {\"error\":{\"message\":\"at the end\"}}",
       {},
       fail("接口返回错误：at the end")},
      // Invalid bytes inside a piece become U+FFFD, once.
      {AiProtocol::openai,
       "data: {\"choices\":[{\"delta\":{\"content\":\"a\xff\xe4\xbd\"}}]}\n",
       {"a\uFFFD\uFFFD"},
       "a\uFFFD\uFFFD"},
  };
  for (const auto& c : cases) {
    auto outcome = read_stream(c.protocol, {c.body});
    EXPECT_EQ(outcome.deltas, c.deltas) << c.body;
    EXPECT_EQ(outcome.answer, c.answer) << c.body;
  }
}

TEST(AiStreamReader, KeepsTheBodyOnlyWhileItMayBeOneJsonDocument) {
  // The piece is a single blank, so the reply stays blank after it. The kept body has to go
  // because an event line was seen, not because real text arrived.
  const std::string blank_piece = "data: {\"choices\":[{\"delta\":{\"content\":\" \"}}]}\n";
  struct Case {
    std::vector<std::string> chunks;
    bool kept;
  };
  // The body is kept while it holds only white space or has begun with "{" or "[", since finish()
  // may then need to parse it whole. Any other start rules a document out and frees the memory at
  // once.
  const std::vector<Case> cases = {
      {{blank_piece}, false},
      {{": ping\n"}, false},
      {{"event: message_start\n"}, false},
      {{"<html>"}, false},
      {{"\n", " \r\n", "\t"}, true},  // nothing but white space yet
      {{"\n", " ", "{\"choices\""}, true},
      {{"[1,\n", "2]\n"}, true},
      // A document's first line, then an event line no document can hold.
      {{"{\"a\":1}\n", blank_piece}, false},
  };
  for (const Case& c : cases) {
    FakeApp app;
    AiStreamReader reader(app, AiProtocol::openai, "r");
    std::string body;
    for (const auto& chunk : c.chunks) {
      EXPECT_FALSE(reader.feed(chunk));
      body += chunk;
    }
    // A kept body must equal all chunks joined, leading white space and line breaks included.
    EXPECT_EQ(reader.state().raw_body, c.kept ? body : "") << body;
  }
  // A document whose start arrives a byte at a time is still read whole.
  const std::string doc = "\n {\"choices\":[{\"message\":{\"content\":\"整段\"}}]}";
  // The first two bytes are white space, so the reader cannot yet tell what the body is and must
  // not drop them or decide too early.
  std::vector<std::string> bytes;
  for (char ch : doc) bytes.emplace_back(1, ch);
  auto outcome = read_stream(AiProtocol::openai, bytes);
  EXPECT_EQ(outcome.answer, "整段");
  EXPECT_EQ(outcome.deltas, std::vector<std::string>{"整段"});
}

// Events that carry no reply text (a model's reasoning, in either protocol's
// words), 9 MiB of them, then a short answer.
TEST(AiStreamReader, ALongReasoningPhaseIsReadOnToItsAnswer) {
  struct Case {
    AiProtocol protocol;
    std::string thought;  // one event line
    std::string answer;   // the event line with the reply text
  };
  const std::string thinking(900, 'h');
  const std::vector<Case> cases = {
      {AiProtocol::openai,
       "data: " + json{{"choices", {{{"delta", {{"reasoning_content", thinking}}}}}}}.dump() +
           "\n\n",
       "data: {\"choices\":[{\"delta\":{\"content\":\"想好了\"}}]}\n\ndata: [DONE]\n\n"},
      {AiProtocol::anthropic,
       "event: content_block_delta\ndata: " +
           json{{"type", "content_block_delta"},
                {"delta", {{"type", "thinking_delta"}, {"thinking", thinking}}}}
               .dump() +
           "\n\n",
       "event: content_block_delta\n"
       "data: "
       "{\"type\":\"content_block_delta\",\"delta\":{\"type\":\"text_delta\",\"text\":\"想好了\"}}"
       "\n\n"},
  };
  for (const Case& c : cases) {
    FakeApp app;
    AiStreamReader reader(app, c.protocol, "r");
    std::string chunk;
    std::size_t sent = 0;
    std::optional<std::string> error;
    // Each chunk is at least 64 KiB of whole events, repeated until 9 MiB have been sent. Limits
    // must therefore apply to what is held, not to the total received, or a long reasoning phase
    // would fail before its answer.
    while (!error && sent < (9u << 20)) {
      chunk.clear();
      while (chunk.size() < (64u << 10)) chunk += c.thought;
      sent += chunk.size();
      error = reader.feed(chunk);
    }
    ASSERT_FALSE(error) << *error;
    // Nothing of the 9 MiB may remain here, because the first event line already showed that the
    // body is no single document.
    EXPECT_TRUE(reader.state().raw_body.empty());
    EXPECT_FALSE(reader.feed(c.answer));
    EXPECT_EQ(reader.finish(), "想好了");
    // The reasoning events produced no broadcast, so the answer is the only one.
    ASSERT_EQ(app.emitted().size(), 1u);
    EXPECT_EQ(app.emitted()[0].payload.at("delta"), "想好了");
  }
}

TEST(AiStreamReader, StopsAtTheBufferLimitInsteadOfExhaustingMemory) {
  constexpr std::size_t kMebibyte = std::size_t{1} << 20;
  struct Case {
    const char* what;
    std::string start;
    std::string filler;  // repeated to fill each mebibyte
  };
  // Each row grows what is held in another way: one unfinished line, white space that decides
  // nothing, and complete lines of a document that has to be kept whole.
  const std::vector<Case> cases = {
      {"an event line that never ends", "data: {\"choices\":[{\"delta\":{\"content\":\"", "a"},
      {"white space that never ends", "", " "},
      {"a document of many short lines", "[", "0000000\n"},
  };
  for (const Case& c : cases) {
    FakeApp app;
    AiStreamReader reader(app, AiProtocol::openai, "r");
    std::string chunk = c.start;
    std::optional<std::string> error;
    std::size_t fed = 0;
    // The bound of 100 turns a missing limit into a failed check instead of a test that eats all
    // memory.
    while (!error && fed < 100) {
      while (chunk.size() < kMebibyte) chunk += c.filler;
      // The filler may overshoot, as "[" plus eight-byte lines does by one byte, so the chunk is
      // cut to exactly one mebibyte to keep the count below exact.
      chunk.resize(kMebibyte);
      error = reader.feed(chunk), ++fed;
      chunk.clear();
    }
    // The count includes the feed that failed. With a limit of N mebibytes, N chunks fit exactly
    // and chunk N + 1 is refused.
    EXPECT_EQ(fed, kMaxStreamBufferBytes / kMebibyte + 1) << c.what;
    EXPECT_EQ(error, std::string(kReplyTooLong)) << c.what;
  }
}

TEST(AiStreamReader, APieceThatPassesTheReplyLimitIsCutAtACharacter) {
  FakeApp app;
  AiStreamReader reader(app, AiProtocol::openai, "r");
  // The line is built through the JSON library so that the piece is escaped properly whatever it
  // contains.
  auto line = [](const std::string& piece) {
    return "data: " + json{{"choices", {{{"delta", {{"content", piece}}}}}}}.dump() + "\n";
  };
  // Two bytes of room are left for a three-byte character: it is left out.
  EXPECT_FALSE(reader.feed(line(std::string(kMaxReplyBytes - 2, 'a'))));
  // Nothing of this piece fits, so the reply keeps its length and no empty delta is sent: the
  // count of one below is the first piece alone.
  EXPECT_EQ(reader.feed(line("字后")), std::string(kReplyTooLong));
  EXPECT_EQ(reader.state().reply, std::string(kMaxReplyBytes - 2, 'a'));
  EXPECT_EQ(app.emitted().size(), 1u);
  // With room for exactly one character, that character is sent on its own.
  FakeApp app2;
  AiStreamReader reader2(app2, AiProtocol::openai, "r");
  EXPECT_FALSE(reader2.feed(line(std::string(kMaxReplyBytes - 3, 'a'))));
  // The part that fits is stored and broadcast before the error is returned, so the page has the
  // same text as the reply, which ends exactly at the limit.
  EXPECT_EQ(reader2.feed(line("字后")), std::string(kReplyTooLong));
  ASSERT_EQ(app2.emitted().size(), 2u);
  EXPECT_EQ(app2.emitted()[1].payload.at("delta"), "字");
  EXPECT_EQ(reader2.state().reply.size(), kMaxReplyBytes);
}

}  // namespace
}  // namespace mirvo
