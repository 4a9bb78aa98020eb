// The model commands against a real HTTP server on 127.0.0.1: the requests
// as they arrive on the wire, status and body handling, streams delivered in
// awkward chunks, stalls and two streams at once.
#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>

#include "commands.h"
#include "fake/fake_app.h"
#include "framework/basics.h"
#include "model_gateway.h"

namespace mirvo {
namespace {

using namespace std::chrono_literals;
using fake::FakeApp;

// A copy of one request that stays valid after the server has dropped its own. The map holds one
// value per name, so a repeated header would keep the value stored last.
struct Recorded {
  std::string method;
  std::string path;
  std::map<std::string, std::string> headers;  // names lower-cased
  std::string body;
};

// A loopback HTTP server running on its own thread. Every request is recorded
// before the current handler answers it. Handlers that must hang wait for
// release(), which the destructor calls before stopping the server.
class LoopbackServer {
 public:
  using Handler = std::function<void(const httplib::Request&, httplib::Response&)>;

  // Registers one catch-all POST route, binds, starts the accept thread and waits for it. The
  // route looks up the current handler for each request, so a test can change the answer while the
  // server is running.
  LoopbackServer() {
    server_.Post(".*", [this](const httplib::Request& req, httplib::Response& res) {
      Handler handler;
      {
        // The lock covers recording the request and copying the handler, and ends before the
        // handler is called. A handler that calls wait_released() takes the same mutex, so running
        // it under the lock would deadlock.
        std::lock_guard lock(mutex_);
        Recorded r{req.method, req.path, {}, req.body};
        for (const auto& [name, value] : req.headers) {
          const std::string lower = lower_ascii(name);
          // cpp-httplib adds the peer's and its own address as pseudo headers.
          if (lower.starts_with("remote_") || lower.starts_with("local_")) continue;
          r.headers[lower] = value;
        }
        // Recording comes before answering, so once a client has its reply, requests() already
        // contains the request that caused it.
        requests_.push_back(std::move(r));
        handler = handler_;
      }
      handler(req, res);
    });
    // The system picks a free port. Binding happens here and not on the thread, so port_ is set
    // before url() can be called.
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    // stop() is a no-op until the accept loop runs: wait for it to start.
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    // The wait is bounded: after ten seconds the constructor returns anyway, and the test then
    // fails on its own expectations instead of hanging.
    while (!server_.is_running() && std::chrono::steady_clock::now() < deadline)
      std::this_thread::yield();
  }

  // The order matters. A handler parked in wait_released() has to be let go before the server can
  // finish, and the accept loop has to be stopped before join() can return.
  ~LoopbackServer() {
    release();
    server_.stop();
    thread_.join();
  }

  std::string url(const std::string& path = "") const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }
  // Takes effect for requests that arrive later; one already being answered goes on with the copy
  // it took.
  void on(Handler handler) {
    std::lock_guard lock(mutex_);
    handler_ = std::move(handler);
  }
  // Returns a copy made under the lock, so a test can read it while the server thread is still
  // adding requests.
  std::vector<Recorded> requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }
  void release() {
    std::lock_guard lock(mutex_);
    released_ = true;
    changed_.notify_all();
  }
  // Returns after release() or after thirty seconds, whichever comes first, without telling which.
  // The flag is not reset, so waits after a release return at once.
  void wait_released() {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, 30s, [this] { return released_; });
  }

 private:
  httplib::Server server_;
  std::thread thread_;
  int port_ = 0;
  // Guards released_, handler_ and requests_, which the test thread and the server's threads
  // share. It is mutable because requests() is const and still has to lock.
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  bool released_ = false;
  // Gives a server without a configured handler a definite answer. Tests that expect no request at
  // all rely on requests() staying empty and never set one.
  Handler handler_ = [](const httplib::Request&, httplib::Response& res) { res.status = 500; };
  std::vector<Recorded> requests_;
};

// Sends the parts as separate chunks of a chunked body, with a moment between
// them so that they tend to reach the client in separate reads (the results
// must not depend on it). finish false drops the connection before the end.
void send_parts(httplib::Response& res, std::vector<std::string> parts, bool finish = true) {
  // The provider runs after the handler has returned, when its locals are gone, so the parts are
  // moved into shared storage that the lambda keeps alive.
  auto shared = std::make_shared<std::vector<std::string>>(std::move(parts));
  res.set_chunked_content_provider("text/event-stream",
                                   [shared, finish](size_t, httplib::DataSink& sink) {
                                     for (std::size_t i = 0; i < shared->size(); ++i) {
                                       const std::string& part = (*shared)[i];
                                       if (i > 0) std::this_thread::sleep_for(200us);
                                       // Empty parts are skipped because a chunk of length zero
                                       // means the end of a chunked body. They do occur: cutting a
                                       // stream at 0 gives an empty first part. A failed write
                                       // ends the provider early.
                                       if (!part.empty() && !sink.write(part.data(), part.size()))
                                         return false;
                                     }
                                     // Without done() the final chunk is not sent, and returning
                                     // false makes the server give up the connection, so the
                                     // client sees a body that breaks off.
                                     if (finish) sink.done();
                                     return finish;
                                   });
}

// The smallest request the commands accept: one user message, a model and a key. Tests change
// single fields of the result for the case they need.
AiRequestArgs chat_args(const std::string& protocol, const std::string& endpoint,
                        const std::string& key = "sk-test") {
  AiRequestArgs args;
  args.protocol = protocol;
  args.endpoint = endpoint;
  args.api_key = key;
  args.model = "test-model";
  args.messages = json::parse(R"([{"role":"user","content":"你好"}])");
  return args;
}

// Collects the pieces of one request in the order they were emitted. An event under a different
// name is reported as a failure of the calling test, but the collecting goes on.
std::vector<std::string> deltas_of(const FakeApp& app, const std::string& request_id) {
  std::vector<std::string> deltas;
  for (const auto& e : app.emitted()) {
    EXPECT_EQ(e.event, "mirvo://ai-stream");
    if (e.payload.at("requestId") == request_id)
      deltas.push_back(e.payload.at("delta").get<std::string>());
  }
  return deltas;
}

// Wraps an expected error in the type the commands return, so that tables can mix errors and JSON
// values and compare them with a single EXPECT_EQ.
fw::CommandResult error_result(std::string text) { return fail(std::move(text)); }

// ---- Requests on the wire ------------------------------------------------------------

TEST(ModelGatewayHttp, RequestsAreExactOnTheWire) {
  LoopbackServer server;
  // Answers with one JSON document even to the streaming cases, which a streaming call accepts as
  // a reply in one piece. The test is about the request, not the answer.
  server.on([](const httplib::Request&, httplib::Response& res) {
    res.set_content(R"({"choices":[{"message":{"content":"ok"}}]})", "application/json");
  });
  struct Case {
    std::string protocol;
    std::string endpoint;
    std::string key;
    bool streaming;
    std::string path;
    std::map<std::string, std::string> key_headers;
    std::string body;
  };
  const std::string port = server.url().substr(std::string("http://127.0.0.1:").size());
  // The rows vary what has to be normalised: an endpoint with a leading word and quotes, a base
  // with and without /v1, blanks around the key and a capital in the protocol. The Anthropic body
  // carries the system prompt as a field of its own, the other one as the first message.
  const std::vector<Case> cases = {
      {"openai",
       "post   '" + server.url("/v1/") + "'",
       "  sk-test\u3000",
       false,
       "/v1/chat/completions",
       {{"authorization", "Bearer sk-test"}},
       R"({"max_tokens":1600,"messages":[{"content":"你是棠屿。","role":"system"},{"content":"你好","role":"user"}],"model":"test-model","stream":false,"temperature":0.7})"},
      {"openai",
       server.url("/api"),
       "",
       true,
       "/api/v1/chat/completions",
       {},
       R"({"max_tokens":1600,"messages":[{"content":"你是棠屿。","role":"system"},{"content":"你好","role":"user"}],"model":"test-model","stream":true,"temperature":0.7})"},
      {"Anthropic",
       server.url("/v1"),
       " ak-1 ",
       true,
       "/v1/messages",
       {{"x-api-key", "ak-1"}, {"anthropic-version", "2023-06-01"}},
       R"({"max_tokens":1600,"messages":[{"content":"你好","role":"user"}],"model":"test-model","stream":true,"system":"你是棠屿。","temperature":0.7})"},
  };
  for (const auto& c : cases) {
    FakeApp app;
    AiRequestArgs args = chat_args(c.protocol, c.endpoint, c.key);
    args.system = "你是棠屿。";
    auto result = c.streaming ? ai_request_stream(app, "r", args) : ai_request(app, args);
    ASSERT_TRUE(result) << result.error();
    const Recorded r = server.requests().back();
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.path, c.path);
    EXPECT_EQ(r.body, c.body);
    // The whole map is compared, so one unexpected header fails the test just as a missing one
    // does. The content length is counted in bytes of the expected body, where each Chinese
    // character takes three.
    std::map<std::string, std::string> expected = {
        {"accept", c.streaming ? "text/event-stream" : "application/json"},
        {"content-type", "application/json"},
        {"content-length", std::to_string(c.body.size())},
        {"host", "127.0.0.1:" + port},
        {"user-agent", "Mirvo/0.9.2"},
    };
    // insert() does not replace names that are already there. This works because the key headers
    // of the rows do not overlap with the common ones.
    expected.insert(c.key_headers.begin(), c.key_headers.end());
    EXPECT_EQ(r.headers, expected) << c.endpoint;  // no Expect, no Authorization without a key
  }
}

TEST(ModelGatewayHttp, ALargeBodyGoesOutWithoutExpect) {
  LoopbackServer server;
  server.on([](const httplib::Request&, httplib::Response& res) {
    res.set_content(R"({"ok":true})", "application/json");
  });
  AiRequestArgs args = chat_args("openai", server.url());
  // 2 << 20 is 2,097,152 bytes of prompt, before the JSON around it.
  args.system = std::string(2 << 20, 'x');  // where libcurl would otherwise ask to continue
  FakeApp app;
  ASSERT_EQ(ai_request(app, args), json::parse(R"({"ok":true})"));
  const Recorded r = server.requests().back();
  EXPECT_EQ(r.headers.count("expect"), 0u);
  // The received body has to be as long as announced, so a large body that was cut short would not
  // pass unnoticed.
  EXPECT_EQ(r.body.size(), std::stoul(r.headers.at("content-length")));
}

// Each row is refused while the request is being put together. Missing input has its own error
// code; a key or an address that cannot form a request gives the builder error.
TEST(ModelGatewayHttp, RefusalsBeforeSendingSendNothing) {
  LoopbackServer server;
  struct Case {
    AiRequestArgs args;
    std::string error_start;
  };
  // The key consists of blanks, among them the ideographic space U+3000. Trimming leaves nothing,
  // so it counts as no key.
  AiRequestArgs no_key = chat_args("anthropic", server.url(), " \u3000 ");
  AiRequestArgs no_messages = chat_args("openai", server.url());
  // A system entry is a prompt and not a turn of the conversation, so a list with nothing else in
  // it counts as having no messages.
  no_messages.messages = json::parse(R"([{"role":"system","content":"only a prompt"}])");
  AiRequestArgs split_key = chat_args("openai", server.url(), "sk-1\r\nX-Evil: 1");
  // The explicit length 4 keeps the bytes 'a', 'k', NUL, 'x'. Built from the literal alone, the
  // string would end at the NUL and become an ordinary key.
  AiRequestArgs nul_key = chat_args("anthropic", server.url(), std::string("ak\0x", 4));
  AiRequestArgs spaced = chat_args("openai", "http://127.0.0.1:1/a b");
  AiRequestArgs bad_ipv6 = chat_args("openai", "http://[zz::1]/v1");
  // Ports end at 65535, so 99999 cannot be part of an address.
  AiRequestArgs bad_port = chat_args("openai", "127.0.0.1:99999");
  AiRequestArgs control = chat_args("anthropic", "http://127.0.0.1\x01/v1", "ak");
  const std::vector<Case> cases = {
      {no_key, "missing_api_key"},
      {no_messages, "missing_messages"},
      {split_key, "网络不可达：builder error"},
      {nul_key, "网络不可达：builder error"},
      {spaced, "网络不可达：builder error"},
      {bad_ipv6, "网络不可达：builder error"},
      {bad_port, "网络不可达：builder error"},
      {control, "网络不可达：builder error"},
  };
  for (const auto& c : cases) {
    FakeApp app;
    // Both commands run while this list is built, so each row is checked for the one-shot and the
    // streaming form alike.
    for (auto result : {ai_request(app, c.args), ai_request_stream(app, "r", c.args)}) {
      ASSERT_FALSE(result) << c.args.endpoint;
      EXPECT_TRUE(result.error().starts_with(c.error_start)) << result.error();
      // The codes for missing input have to match to the letter. Builder errors are compared by
      // their start, which leaves room for further detail.
      if (c.error_start.starts_with("missing")) {
        EXPECT_EQ(result.error(), c.error_start);
      }
    }
    EXPECT_TRUE(app.emitted().empty());
  }
  EXPECT_TRUE(server.requests().empty());
}

TEST(ModelGatewayHttp, UnreachableServiceIsNotABuilderError) {
  std::string url;
  {
    // The server exists just long enough to learn a port on this machine; after its destructor
    // nothing of this test listens there and connecting fails.
    LoopbackServer closed;
    url = closed.url();
  }  // the port is free again
  FakeApp app;
  auto result = ai_request_stream(app, "r", chat_args("openai", url));
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().starts_with("网络不可达：")) << result.error();
  // The two kinds of failure share the same opening words, so the absence of "builder error" is
  // what shows that sending was really attempted.
  EXPECT_EQ(result.error().find("builder error"), std::string::npos) << result.error();
}

// ---- One-shot replies ---------------------------------------------------------------------

TEST(ModelGatewayHttp, OneShotAnswers) {
  std::string thousand;
  // Alternates a one-byte and a three-byte character, so two characters take four bytes. The limit
  // of 700 characters is therefore 350 * 4 = 1400 bytes, and a limit counted in bytes would give a
  // different text.
  for (int i = 0; i < 1000; ++i) thousand += (i % 2 ? "错" : "x");
  std::string html = "<!doctype html><html>" + std::string(400, 'p') + "</html>";
  struct Case {
    int status;
    std::string body;
    fw::CommandResult expected;
  };
  // With a success status the body only has to be JSON: an "error" object is passed on as the
  // answer, and 201 is treated like 200. Text quoted in an error is cut to 300 characters for
  // non-JSON and 700 for a failed status, with broken UTF-8 replaced by U+FFFD.
  const std::vector<Case> cases = {
      {200, R"({"z":1,"choices":[{"message":{"content":"嗨"}}]})",
       json::parse(R"({"choices":[{"message":{"content":"嗨"}}],"z":1})")},
      {200, " \n null \n", json(nullptr)},
      {200, R"({"error":{"message":"quota"}})", json::parse(R"({"error":{"message":"quota"}})")},
      {200, "", error_result("返回内容不是 JSON：")},
      {200, html, error_result("返回内容不是 JSON：" + html.substr(0, 300))},
      {200, R"({"a":1} {"b":2})", error_result(R"(返回内容不是 JSON：{"a":1} {"b":2})")},
      {201, "\xff{}", error_result("返回内容不是 JSON：\uFFFD{}")},
      {404, "", error_result("HTTP 404: ")},
      {400, thousand, error_result("HTTP 400: " + thousand.substr(0, 350 * 4))},
      {500, "服务器\xe5\x99忙", error_result("HTTP 500: 服务器\uFFFD忙")},
      {302, "moved", error_result("HTTP 302: moved")},
  };
  LoopbackServer server;
  for (const auto& c : cases) {
    server.on([&c](const httplib::Request&, httplib::Response& res) {
      res.status = c.status;
      // For an empty body set_content() is left out, so the response has neither content nor a
      // content type.
      if (!c.body.empty()) res.set_content(c.body, "application/json");
    });
    FakeApp app;
    EXPECT_EQ(ai_request(app, chat_args("openai", server.url())), c.expected) << c.body;
    EXPECT_TRUE(app.emitted().empty());
  }
}

TEST(ModelGatewayHttp, OneShotRefusesAbsurdlyDeepJson) {
  LoopbackServer server;
  // The brackets balance, so this is well-formed JSON, and its nesting of 100,000 levels is the
  // sole reason to refuse it. The error quotes the first 300 characters, which are opening
  // brackets.
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  server.on([&](const httplib::Request&, httplib::Response& res) {
    res.set_content(deep, "application/json");
  });
  FakeApp app;
  EXPECT_EQ(ai_request(app, chat_args("openai", server.url())),
            error_result("返回内容不是 JSON：" + std::string(300, '[')));
}

// Answers with `chunk` again and again until the client goes away: only a
// client that aborts the transfer ends the call before its time-out.
void send_endless(httplib::Response& res, std::string chunk) {
  // Shared storage again, because the provider is called repeatedly after the handler has
  // returned.
  auto shared = std::make_shared<std::string>(std::move(chunk));
  res.set_chunked_content_provider("text/event-stream", [shared](size_t, httplib::DataSink& sink) {
    // done() is not called, so the server asks for more after each write. The write reports false
    // once the connection is gone, and that ends the loop.
    return sink.write(shared->data(), shared->size());
  });
}

TEST(ModelGatewayHttp, OneShotRepliesStopAtTheReplyLimit) {
  // A JSON text of exactly the limit is taken; one byte more is not.
  const std::string fits = "\"" + std::string(kMaxReplyBytes - 2, 'a') + "\"";
  struct Case {
    std::string body;  // empty: an answer that never ends
    fw::CommandResult expected;
  };
  // The second row is still valid JSON, since blanks may follow a value. It is refused for its
  // length alone, which shows that the limit counts bytes received and not the size of the parsed
  // value.
  const std::vector<Case> cases = {
      {fits, json(std::string(kMaxReplyBytes - 2, 'a'))},
      {fits + " ", error_result(std::string(kReplyTooLong))},
      {"", error_result(std::string(kReplyTooLong))},
  };
  ASSERT_EQ(fits.size(), kMaxReplyBytes);
  LoopbackServer server;
  for (const auto& c : cases) {
    server.on([&c](const httplib::Request&, httplib::Response& res) {
      // An empty body in the table stands for the endless answer, so the row does not mean an
      // empty reply.
      if (c.body.empty())
        send_endless(res, "[0,0,0,0,0,0,0,0]");
      else
        res.set_content(c.body, "application/json");
    });
    FakeApp app;
    EXPECT_EQ(ai_request(app, chat_args("openai", server.url())), c.expected) << c.body.size();
  }
}

TEST(ModelGatewayHttp, StreamedRepliesStopAtTheReplyLimitKeepingWhatFits) {
  // Builds one complete server-sent event around a piece of text; the blank line at its end closes
  // the event.
  auto event = [](const std::string& piece) {
    return "data: " + json{{"choices", {{{"delta", {{"content", piece}}}}}}}.dump() + "\n\n";
  };
  const std::string kib(1024, 'a');
  std::string exactly;  // pieces that fill the limit to the byte
  // Fills the limit exactly only if it is a multiple of 1024, since the division rounds down. The
  // first row, which expects a full-length answer, would fail otherwise.
  for (std::size_t i = 0; i < kMaxReplyBytes / kib.size(); ++i) exactly += event(kib);
  // Three-byte characters: the limit falls inside one, which is left out.
  auto repeat = [](std::string_view text, std::size_t times) {
    std::string out;
    for (std::size_t i = 0; i < times; ++i) out += text;
    return out;
  };
  // One event holds 1000 characters of three bytes, 3000 bytes of text. The text that may be kept
  // is the limit divided by three and rounded down, so a character cut by the limit does not
  // count.
  const std::string wide = event(repeat("字", 1000));
  const std::string whole_wide = repeat("字", kMaxReplyBytes / 3);
  // A plain JSON document instead of events, whose text alone is ten bytes over the limit.
  const std::string document =
      json{{"choices", {{{"message", {{"content", std::string(kMaxReplyBytes + 10, 'b')}}}}}}}
          .dump();
  struct Case {
    std::string name;
    std::function<void(httplib::Response&)> answer;
    std::string kept;  // all the deltas together
    fw::CommandResult expected;
  };
  // The first row sends more bytes than the limit, because each piece has JSON around it, and
  // still succeeds: for events it is the answer text that is measured. The last row never
  // completes a line, so it has no text to measure and must be stopped by what has piled up
  // unread.
  const std::vector<Case> cases = {
      {"exactly the limit", [&](httplib::Response& res) { send_parts(res, {exactly}); },
       std::string(kMaxReplyBytes, 'a'), json(std::string(kMaxReplyBytes, 'a'))},
      {"one byte past it",
       [&](httplib::Response& res) {
         send_parts(res, {exactly, event("!")});
       },
       std::string(kMaxReplyBytes, 'a'), error_result(std::string(kReplyTooLong))},
      {"a stream that never ends", [&](httplib::Response& res) { send_endless(res, wide); },
       whole_wide, error_result(std::string(kReplyTooLong))},
      {"a whole document past it", [&](httplib::Response& res) { send_parts(res, {document}); },
       std::string(kMaxReplyBytes, 'b'), error_result(std::string(kReplyTooLong))},
      {"a line that never ends", [&](httplib::Response& res) { send_endless(res, "data: " + kib); },
       "", error_result(std::string(kReplyTooLong))},
  };
  LoopbackServer server;
  for (const auto& c : cases) {
    server.on([&c](const httplib::Request&, httplib::Response& res) { c.answer(res); });
    FakeApp app;
    auto result = ai_request_stream(app, "r", chat_args("openai", server.url()));
    EXPECT_EQ(result, c.expected) << c.name;
    std::string kept;
    for (const auto& delta : deltas_of(app, "r")) kept += delta;
    // Sizes are compared first and the contents through EXPECT_TRUE, so that a mismatch reports
    // two numbers instead of printing both long texts.
    EXPECT_EQ(kept.size(), c.kept.size()) << c.name;
    EXPECT_TRUE(kept == c.kept) << c.name;
  }
}

TEST(ModelGatewayHttp, RedirectsAreNotFollowed) {
  LoopbackServer elsewhere;
  LoopbackServer server;
  server.on([&](const httplib::Request&, httplib::Response& res) {
    // Status 307 asks the client to repeat the same method and body at the new address. Following
    // it would show up as a POST at the second server, whose catch-all route records any path.
    res.set_redirect(elsewhere.url("/steal"), 307);
  });
  FakeApp app;
  auto result = ai_request_stream(app, "r", chat_args("openai", server.url()));
  EXPECT_EQ(result, error_result("HTTP 307: "));
  EXPECT_TRUE(elsewhere.requests().empty());
}

// The body has one complete line and then breaks off. One-shot calls fail on it whatever the
// status; the streaming call reports a read failure for 200 and the status itself for 500.
TEST(ModelGatewayHttp, BrokenBodiesAreReadFailures) {
  LoopbackServer server;
  for (int status : {200, 500}) {
    server.on([status](const httplib::Request&, httplib::Response& res) {
      res.status = status;
      send_parts(res, {"data: {\"choices\":[{\"delta\":{\"content\":\"半\"}}]}\n"},
                 /*finish=*/false);
    });
    FakeApp app;
    auto one_shot = ai_request(app, chat_args("openai", server.url()));
    ASSERT_FALSE(one_shot);
    // The body is read before the status is looked at.
    EXPECT_TRUE(one_shot.error().starts_with("读取响应失败：")) << one_shot.error();

    auto stream = ai_request_stream(app, "r", chat_args("openai", server.url()));
    ASSERT_FALSE(stream);
    if (status == 200) {
      EXPECT_TRUE(stream.error().starts_with("读取流式响应失败：")) << stream.error();
      // The piece was passed on as soon as its line had arrived, so it stays delivered although
      // the call as a whole fails.
      EXPECT_EQ(deltas_of(app, "r"), std::vector<std::string>{"半"});
    } else {
      EXPECT_EQ(stream.error(), "HTTP 500: ");  // an unreadable body counts as empty
    }
  }
}

// An answer whose body repeats `unit` for ever, written in slices of an odd
// size so that characters are cut across chunks.
void send_endless(httplib::Response& res, int status, const std::string& unit) {
  res.status = status;
  std::string period;
  while (period.size() < 8192) period += unit;
  // The position is shared between calls of the provider, so each slice goes on where the last one
  // ended.
  auto offset = std::make_shared<std::size_t>(0);
  res.set_chunked_content_provider("text/plain", [period, offset](size_t, httplib::DataSink& sink) {
    std::string slice;
    // The period is a whole number of units, so wrapping round does not cut one. For a four-byte
    // character a slice of 1001 bytes is 250 characters and one byte more, so the next slice
    // begins inside a character.
    for (std::size_t i = 0; i < 1001; ++i) slice += period[(*offset + i) % period.size()];
    *offset += slice.size();
    return sink.write(slice.data(), slice.size());
  });
}

// Sets every whole-exchange time-out to `Ms` milliseconds for one test.
template <long long Ms>
class TestTimeouts : public ::testing::Test {
 protected:
  // The limit is set through a free function and not on an object of the test, so TearDown() has
  // to call it again with zero, or later tests in the process would run under it.
  void SetUp() override {
    mirvo::http::detail::set_limits_for_tests(std::chrono::milliseconds(Ms));
  }
  void TearDown() override { mirvo::http::detail::set_limits_for_tests(0ms); }
};
// Short, so that tests of a stalled service finish quickly.
using ShortTimeouts = TestTimeouts<400>;
// Long enough that a call waiting for the body's end would run into it and
// answer with a read failure instead of the status, yet well within the test's
// own time.
using LongTimeouts = TestTimeouts<20'000>;

TEST_F(LongTimeouts, AnErrorBodyThatNeverEndsAnswersWithTheStatus) {
  LoopbackServer server;
  server.on([](const httplib::Request&, httplib::Response& res) { send_endless(res, 500, "😀"); });
  // Four bytes a character: the status error needs every byte kept.
  std::string shown;
  // 700 characters of four bytes each are 2800 bytes. A reader that kept fewer bytes of the body
  // could not show the full 700 characters.
  for (int i = 0; i < 700; ++i) shown += "😀";
  const auto expected = error_result("HTTP 500: " + shown);
  FakeApp app;
  EXPECT_EQ(ai_request(app, chat_args("openai", server.url())), expected);
  EXPECT_EQ(ai_request_stream(app, "r", chat_args("anthropic", server.url())), expected);
  // An error status produces no stream events, not even from the streaming call.
  EXPECT_TRUE(app.emitted().empty());
}

// ---- Streams ---------------------------------------------------------------------------------

const std::string kOpenAiStream =
    "data: {\"choices\":[{\"delta\":{\"role\":\"assistant\",\"content\":\"\"}}]}\n\n"
    "data: {\"choices\":[{\"delta\":{\"content\":\"早上好\"}}]}\n\n"
    ": keep-alive\n\n"
    "data:{\"choices\":[{\"delta\":{\"content\":\"，喝水\"},\"finish_reason\":\"stop\"}]}\n\n"
    "data: [DONE]\n\n";

// The body ends right after the last data line, without a line break, so the reader must also cope
// with an unfinished line at the end. The events that carry no text, such as the start and stop
// ones, must not yield a delta.
const std::string kAnthropicStream =
    "event: message_start\n"
    "data: {\"type\":\"message_start\"}\n\n"
    "event: content_block_start\n"
    "data: "
    "{\"type\":\"content_block_start\",\"content_block\":{\"type\":\"text\",\"text\":\"\"}}\n\n"
    "event: content_block_delta\n"
    "data: "
    "{\"type\":\"content_block_delta\",\"delta\":{\"type\":\"text_delta\",\"text\":\"休息\"}}\n\n"
    "event: content_block_delta\n"
    "data: "
    "{\"type\":\"content_block_delta\",\"delta\":{\"type\":\"text_delta\",\"text\":\"一下吧\"}}\n\n"
    "event: message_delta\n"
    "data: {\"type\":\"message_delta\",\"delta\":{\"stop_reason\":\"end_turn\"}}";

TEST(ModelGatewayHttp, EveryTwoChunkSplitOfAStreamGivesTheSameEvents) {
  struct Case {
    std::string protocol;
    std::string body;
    std::vector<std::string> deltas;
  };
  const std::vector<Case> cases = {
      {"openai", kOpenAiStream, {"早上好", "，喝水"}},
      {"anthropic", kAnthropicStream, {"休息", "一下吧"}},
  };
  LoopbackServer server;
  for (const auto& c : cases) {
    std::string whole;
    for (const auto& d : c.deltas) whole += d;
    // Runs from 0 to the full size inclusive, so the first and last rounds have one empty part.
    // The cuts in between fall inside field names, escapes, line breaks and multi-byte characters.
    for (std::size_t cut = 0; cut <= c.body.size(); ++cut) {
      server.on([&](const httplib::Request&, httplib::Response& res) {
        send_parts(res, {c.body.substr(0, cut), c.body.substr(cut)});
      });
      FakeApp app;
      auto result =
          ai_request_stream(app, "req-" + std::to_string(cut), chat_args(c.protocol, server.url()));
      // ASSERT is used here so that a faulty cut stops the test at once with its position, instead
      // of repeating the failure for the cuts after it.
      ASSERT_EQ(result, json(whole)) << c.protocol << " cut at " << cut;
      ASSERT_EQ(deltas_of(app, "req-" + std::to_string(cut)), c.deltas)
          << c.protocol << " cut at " << cut;
      // Counts events under any request id, so a piece sent under a wrong id would be noticed
      // although deltas_of() filters it out.
      ASSERT_EQ(app.emitted().size(), c.deltas.size());
    }
  }
}

TEST(ModelGatewayHttp, StreamEndings) {
  // Lines end in CR LF here, and the last event has no blank line after it. Splitting at 20 leaves
  // the first part as data: {"choices":[{" with the JSON broken off inside a name.
  const std::string crlf_stream =
      "data: {\"choices\":[{\"delta\":{\"content\":\"一\"}}]}\r\n\r\n"
      "data: {\"choices\":[{\"delta\":{\"content\":\"二\"}}]}\r\n";
  struct Case {
    std::string protocol;
    int status;
    std::vector<std::string> parts;
    std::vector<std::string> deltas;
    fw::CommandResult expected;
  };
  // An error event ends the call: pieces before it stay delivered, and the one after it is not
  // passed on. A whole document counts as a single piece if it has text; a text of blanks counts
  // as none. When no text came, the finish reason is added to the error if there was one.
  const std::vector<Case> cases = {
      {"openai",
       200,
       {crlf_stream.substr(0, 20), crlf_stream.substr(20)},
       {"一", "二"},
       json("一二")},
      {"openai",
       200,
       {"data: {\"choices\":[{\"delta\":{\"content\":\"先说\"}}]}\n",
        "data: {\"error\":{\"message\":\"上下文太长\"}}\n",
        "data: {\"choices\":[{\"delta\":{\"content\":\"不会到\"}}]}\n"},
       {"先说"},
       error_result("接口返回错误：上下文太长")},
      {"openai",
       200,
       {R"({"id":"x","choices":[{"message":{"role":"assistant","content":"整段"}}]})"},
       {"整段"},
       json("整段")},
      {"openai",
       200,
       {R"({"choices":[{"message":{"content":"  "}}]})"},
       {},
       error_result("非 SSE 流式响应没有正文")},
      {"anthropic",
       200,
       {R"({"content":[{"type":"text","text":"块"}],"stop_reason":"end_turn"})"},
       {},
       error_result("非 SSE 流式响应没有正文")},
      {"openai",
       200,
       {"data: {\"choices\":[{\"delta\":{},\"finish_reason\":\"length\"}]}\n\n"},
       {},
       error_result("SSE 流式响应没有正文（finish_reason=length）")},
      {"openai", 401, {}, {}, error_result("HTTP 401: ")},
      {"anthropic",
       529,
       {std::string(1000, 'o')},
       {},
       error_result("HTTP 529: " + std::string(700, 'o'))},
  };
  LoopbackServer server;
  for (const auto& c : cases) {
    server.on([&](const httplib::Request&, httplib::Response& res) {
      res.status = c.status;
      // Rows without parts get a bare status and no body, which leaves nothing after "HTTP 401: ".
      if (!c.parts.empty()) send_parts(res, c.parts);
    });
    FakeApp app;
    EXPECT_EQ(ai_request_stream(app, "r", chat_args(c.protocol, server.url())), c.expected);
    EXPECT_EQ(deltas_of(app, "r"), c.deltas);
  }
}

TEST(ModelGatewayHttp, ALongReasoningPhaseEndsWithTheAnswer) {
  const std::string thought =
      "data: " +
      json{{"choices", {{{"delta", {{"reasoning_content", std::string(900, 'h')}}}}}}}.dump() +
      "\n\n";
  std::string part;
  while (part.size() < (64u << 10)) part += thought;
  // The part is at least 64 KiB. Dividing 9 MiB by its size rounds down, and the added one makes
  // up for that, so more than 9 MiB of reasoning precede the answer.
  std::vector<std::string> parts((9u << 20) / part.size() + 1, part);
  parts.push_back("data: {\"choices\":[{\"delta\":{\"content\":\"想好了\"}}]}\n\ndata: [DONE]\n\n");
  LoopbackServer server;
  server.on([&](const httplib::Request&, httplib::Response& res) { send_parts(res, parts); });
  FakeApp app;
  // The reasoning text must appear neither in the result nor among the deltas, however much of it
  // there was.
  EXPECT_EQ(ai_request_stream(app, "r", chat_args("openai", server.url())), json("想好了"));
  EXPECT_EQ(deltas_of(app, "r"), std::vector<std::string>{"想好了"});
}

TEST_F(ShortTimeouts, StalledServicesEndAtTheTimeOut) {
  LoopbackServer server;
  // Head and one piece, then nothing.
  server.on([&](const httplib::Request&, httplib::Response& res) {
    // Writes one piece and then holds the connection open until the server object is destroyed, so
    // the client's 400 ms limit is what ends each call.
    res.set_chunked_content_provider("text/event-stream", [&](size_t, httplib::DataSink& sink) {
      const std::string piece = "data: {\"choices\":[{\"delta\":{\"content\":\"等\"}}]}\n";
      sink.write(piece.data(), piece.size());
      server.wait_released();
      return false;
    });
  });
  FakeApp app;
  auto stream = ai_request_stream(app, "r", chat_args("openai", server.url()));
  ASSERT_FALSE(stream);
  // The start of the text tells how far the exchange had come: a response head was received, so
  // this is a failure to read and not an unreachable service.
  EXPECT_TRUE(stream.error().starts_with("读取流式响应失败：Timeout")) << stream.error();
  EXPECT_EQ(deltas_of(app, "r"), std::vector<std::string>{"等"});
  auto one_shot = ai_request(app, chat_args("openai", server.url()));
  ASSERT_FALSE(one_shot);
  EXPECT_TRUE(one_shot.error().starts_with("读取响应失败：Timeout")) << one_shot.error();
}

TEST_F(ShortTimeouts, NoResponseHeadIsUnreachable) {
  LoopbackServer server;
  // The handler does not return while it waits, so not even the status line goes out, and the same
  // time-out is reported as an unreachable service.
  server.on([&](const httplib::Request&, httplib::Response&) { server.wait_released(); });
  FakeApp app;
  for (auto result : {ai_request(app, chat_args("openai", server.url())),
                      ai_request_stream(app, "r", chat_args("openai", server.url()))}) {
    ASSERT_FALSE(result);
    EXPECT_TRUE(result.error().starts_with("网络不可达：Timeout")) << result.error();
  }
}

// Runs two calls against one application and one server and checks that their pieces are kept
// apart by request id.
TEST(ModelGatewayHttp, TwoStreamsAtOnceKeepTheirOwnPieces) {
  LoopbackServer server;
  std::mutex mutex;
  std::condition_variable both_started;
  int started = 0;
  server.on([&](const httplib::Request& req, httplib::Response& res) {
    // The model name comes back as the start of each piece, so a piece that ended up in the wrong
    // stream can be recognised by its text.
    const std::string tag = json::parse(req.body).at("model").get<std::string>();
    res.set_chunked_content_provider(
        "text/event-stream", [&, tag](size_t, httplib::DataSink& sink) {
          auto piece = [&](const std::string& text) {
            const std::string line =
                "data: " + json{{"choices", {{{"delta", {{"content", text}}}}}}}.dump() + "\n";
            sink.write(line.data(), line.size());
          };
          piece(tag + "1");
          {
            // Hold the rest until the other stream has begun too.
            std::unique_lock lock(mutex);
            // Each stream sends its first piece, counts itself and waits for the other, so both
            // are open at the same time. If the second never came, the ten-second bound would let
            // the first one finish.
            ++started;
            both_started.notify_all();
            both_started.wait_for(lock, 10s, [&] { return started >= 2; });
          }
          for (int i = 2; i <= 4; ++i) piece(tag + std::to_string(i));
          sink.done();
          return true;
        });
  });
  FakeApp app;
  // Each result is written by one thread and read after both joins, so these variables need no
  // lock.
  fw::CommandResult a, b;
  std::thread first([&] {
    AiRequestArgs args = chat_args("openai", server.url());
    args.model = "a";
    a = ai_request_stream(app, "id-a", args);
  });
  std::thread second([&] {
    AiRequestArgs args = chat_args("openai", server.url());
    args.model = "b";
    b = ai_request_stream(app, "id-b", args);
  });
  first.join();
  second.join();
  EXPECT_EQ(started, 2);
  EXPECT_EQ(a, json("a1a2a3a4"));
  EXPECT_EQ(b, json("b1b2b3b4"));
  EXPECT_EQ(deltas_of(app, "id-a"), (std::vector<std::string>{"a1", "a2", "a3", "a4"}));
  EXPECT_EQ(deltas_of(app, "id-b"), (std::vector<std::string>{"b1", "b2", "b3", "b4"}));
  // Two streams of four pieces each; a higher number would mean an event under some third id.
  EXPECT_EQ(app.emitted().size(), 8u);
}

// Many streamed replies through the dispatcher, as the pages call them. In
// the leak-checking build (-DMIRVO_SANITIZE=ON) LeakSanitizer fails this
// test for anything a call, an event or an answer leaves unreachable.
TEST(ModelGatewayHttp, ManyStreamedRepliesThroughTheDispatcherLeaveNothingBehind) {
  constexpr int kRounds = 50, kEvents = 200;
  LoopbackServer server;
  std::string body;
  for (int i = 0; i < kEvents; ++i)
    body += "data: " + json{{"choices", {{{"delta", {{"content", "字"}}}}}}}.dump() + "\n\n";
  body += "data: [DONE]\n\n";
  server.on([&](const httplib::Request&, httplib::Response& res) {
    res.set_content(body, "text/event-stream");
  });
  FakeApp app;
  // The calls run on threads of their own in this mode, so the loop below can start new rounds
  // while earlier ones are still streaming.
  app.set_spawn_mode(mirvo::fake::SpawnMode::Threads);
  mirvo::fake::ResponseCapture answers;
  // The arguments go in as JSON with the names the dispatcher reads, whereas the tests above fill
  // an AiRequestArgs directly.
  json args = {{"requestId", "r"},
               {"protocol", "openai"},
               {"endpoint", server.url()},
               {"apiKey", "sk-test"},
               {"model", "m"},
               {"messages", json::parse(R"([{"role":"user","content":"你好"}])")}};
  for (int round = 0; round < kRounds; ++round)
    ASSERT_TRUE(dispatch_command(app, "ai_request_stream", args, "main", answers.responder()));
  ASSERT_TRUE(answers.wait_for(kRounds, 60000));
  // An answer may arrive before its thread has ended. Joining first makes sure that nothing is
  // still running when the results and events are read.
  app.join_tasks();
  std::string whole;
  for (int i = 0; i < kEvents; ++i) whole += "字";
  for (const auto& answer : answers.results()) EXPECT_EQ(answer, json(whole));
  // 50 rounds of 200 events make 10,000. The rounds share the request id "r", so the total is
  // checked and not the pieces of each round.
  EXPECT_EQ(app.emitted().size(), std::size_t{kRounds} * kEvents);
}

}  // namespace
}  // namespace mirvo
