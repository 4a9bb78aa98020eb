// Streaming overhead of the model gateway.
//
// A loopback server answers every POST with the same reply of 5,000 small
// server-sent events, written as fast as it can. Side by side, in one run:
//   - curl alone: a bare libcurl handle posts and reads the whole stream;
//   - gateway: ai_request_stream posts, splits lines, parses every event and
//     broadcasts every piece to a counting sink.
// Prints the median of several rounds of each, their ratio, and the
// process's peak resident memory before and after each side.
#include <curl/curl.h>
#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "measure.h"
#include "model_gateway.h"

namespace {

using mirvo::bench::median_ms;
using mirvo::bench::peak_rss_kib;
using Clock = std::chrono::steady_clock;
// This number sizes the reply and is also the exact count the gateway must reach at the end, so
// the two cannot drift apart.
constexpr int kEvents = 5000;
// With an odd number of rounds median_ms returns the true middle: 7 / 2 is index 3, the fourth of
// the seven sorted times.
constexpr int kRounds = 7;

// An App that only counts the events it is asked to broadcast.
class CountingApp final : public mirvo::fw::App {
 public:
  // The counts start from zero in every round because main builds a new CountingApp each time.
  // Being atomic, they stay correct even if emit is called from another thread.
  std::atomic<long> events{0};
  std::atomic<long> delta_bytes{0};

  mirvo::fw::WindowPtr get_window(const std::string&) override { return nullptr; }
  mirvo::Result<mirvo::fw::WindowPtr> create_window(const mirvo::fw::WindowOptions&) override {
    return mirvo::fail("no windows here");
  }
  // The payload must hold a string under "delta": at() throws when the key is absent and get_ref
  // throws on another type. Reading the length by reference avoids copying the text, which keeps
  // the sink's own cost small.
  mirvo::Status emit(const std::string&, const mirvo::json& payload) override {
    ++events;
    delta_bytes += long(payload.at("delta").get_ref<const std::string&>().size());
    return {};
  }
  void exit(int) override {}
  // Tasks run inline on the caller's thread, so work handed over here has finished by the time
  // spawn returns. A task that waited for its caller to carry on would therefore hang.
  void spawn(std::function<void()> task) override { task(); }
  void spawn_waiting(std::function<void()> task) override { task(); }
  // The callback is dropped, so nothing that depends on a delay ever happens under this App.
  void run_after(unsigned, std::function<void()>) override {}
  mirvo::Status build_tray(mirvo::fw::TrayOptions) override { return {}; }
  mirvo::Result<std::optional<std::string>> save_dialog(
      const mirvo::fw::SaveDialogOptions&) override {
    return std::optional<std::string>();
  }
  mirvo::fw::Launcher& launcher() override { return launcher_; }
  mirvo::fw::Keyring& keyring() override { return keyring_; }

 private:
  struct NoLauncher final : mirvo::fw::Launcher {
    mirvo::Status open_uri(const std::string&) override { return {}; }
    mirvo::Status open_path(const std::string&) override { return {}; }
    mirvo::Status spawn_program(const std::string&) override { return {}; }
    mirvo::Status launch_desktop_file(const std::string&) override { return {}; }
    bool opens_as_program(const std::string&) override { return true; }
    bool holds_program(std::string_view) override { return true; }
  } launcher_;
  struct NoKeyring final : mirvo::fw::Keyring {
    mirvo::Result<std::optional<std::string>> lookup(const std::string&) override {
      return std::optional<std::string>();
    }
    mirvo::Status store(const std::string&, const std::string&) override { return {}; }
    mirvo::Status remove(const std::string&) override { return {}; }
  } keyring_;
};

// libcurl calls this once per received chunk, so the size is added to the total. Returning any
// other number than the bytes offered would make libcurl abort the transfer.
size_t count_bytes(char*, size_t size, size_t count, void* total) {
  *static_cast<size_t*>(total) += size * count;
  return size * count;
}

// curl alone: the same POST, the body only counted.
size_t read_with_curl(const std::string& url, const std::string& body) {
  size_t total = 0;
  CURL* curl = curl_easy_init();
  curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
  headers = curl_slist_append(headers, "Accept: text/event-stream");
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  // The server's thread shares this process, so libcurl is kept from using signals for its
  // timeouts.
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  // This option also turns the request into a POST. libcurl keeps the pointer without copying the
  // text, so body must outlive the transfer, and it takes the length up to the first NUL.
  curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.c_str());
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, count_bytes);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &total);
  curl_easy_perform(curl);
  // The handle only points at the header list, so the list can be freed only once the transfer is
  // over.
  curl_slist_free_all(headers);
  curl_easy_cleanup(curl);
  return total;
}

}  // namespace

int main() {
  // This runs before the server's thread starts, as libcurl's global set-up is not thread-safe in
  // every build.
  curl_global_init(CURL_GLOBAL_DEFAULT);

  std::vector<std::string> events;
  size_t stream_bytes = 0;
  for (int i = 0; i < kEvents; ++i) {
    // The blank line ends each event. The single digit keeps all events the same length: 字 takes 3
    // bytes in UTF-8, a whole event 50, and the 5,000 together 250,000.
    events.push_back("data: {\"choices\":[{\"delta\":{\"content\":\"字" + std::to_string(i % 10) +
                     "\"}}]}\n\n");
    stream_bytes += events.back().size();
  }

  httplib::Server server;
  // The content provider runs after this handler has returned and reads events by reference, so
  // the vector must live until the listener is joined.
  server.Post(".*", [&](const httplib::Request&, httplib::Response& res) {
    res.set_chunked_content_provider("text/event-stream", [&](size_t, httplib::DataSink& sink) {
      for (const auto& e : events)
        if (!sink.write(e.data(), e.size())) return false;
      // Without done() httplib would call the provider again and send the events a second time.
      sink.done();
      return true;
    });
  });
  // Binding comes before the thread starts, so the port is already known here; listen_after_bind
  // then blocks its thread until stop().
  const int port = server.bind_to_any_port("127.0.0.1");
  std::thread listener([&] { server.listen_after_bind(); });
  while (!server.is_running()) std::this_thread::yield();
  const std::string base = "http://127.0.0.1:" + std::to_string(port);

  mirvo::AiRequestArgs args;
  args.protocol = "openai";
  args.endpoint = base;
  args.model = "bench";
  args.messages = mirvo::json::parse(R"([{"role":"user","content":"你好"}])");
  const std::string request_body =
      R"({"messages":[{"content":"你好","role":"user"}],"stream":true})";

  // Peak memory never falls, so the lighter curl side runs first. A rise between the later two
  // readings then belongs to the gateway rounds.
  const long rss_start = peak_rss_kib();
  std::vector<double> curl_ms, gateway_ms;
  size_t curl_bytes = 0;
  for (int round = 0; round < kRounds; ++round) {
    auto t0 = Clock::now();
    // Each round creates and frees its own handle, so connecting is part of the measured time.
    curl_bytes = read_with_curl(base + "/v1/chat/completions", request_body);
    curl_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
  }
  const long rss_after_curl = peak_rss_kib();

  long events_seen = 0;
  bool all_ok = true;
  for (int round = 0; round < kRounds; ++round) {
    CountingApp app;
    auto t0 = Clock::now();
    auto reply = mirvo::ai_request_stream(app, "bench", args);
    gateway_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    // One failed round keeps all_ok false for good, while events_seen holds the count of the
    // latest round.
    all_ok = all_ok && reply.has_value();
    events_seen = app.events;
  }
  const long rss_after_gateway = peak_rss_kib();

  // stop() makes listen_after_bind return so that join() can finish. A std::thread destroyed while
  // still joinable would end the process.
  server.stop();
  listener.join();

  const double base_ms = median_ms(curl_ms), gw_ms = median_ms(gateway_ms);
  std::printf("stream of %d SSE events, %zu bytes, loopback; median of %d rounds\n", kEvents,
              stream_bytes, kRounds);
  std::printf("%-34s %12s %12s\n", "", "curl alone", "gateway");
  std::printf("%-34s %12.2f %12.2f\n", "time to read / deliver all (ms)", base_ms, gw_ms);
  std::printf("%-34s %12zu %12ld\n", "bytes read / events broadcast", curl_bytes, events_seen);
  // The medians are in milliseconds, hence the division: 10 ms for 5,000 events prints as 500000.
  std::printf("%-34s %12.0f %12.0f\n", "events per second", kEvents / (base_ms / 1000),
              kEvents / (gw_ms / 1000));
  std::printf("%-34s %12ld %12ld\n", "peak RSS after (KiB)", rss_after_curl, rss_after_gateway);
  std::printf("ratio gateway / curl: %.2fx   (peak RSS at start: %ld KiB)\n", gw_ms / base_ms,
              rss_start);
  // The figures are printed even on failure, but the exit code tells a script not to rely on them.
  if (!all_ok || events_seen != kEvents) {
    std::printf("FAILED: the gateway did not deliver every event (%ld of %d)\n", events_seen,
                kEvents);
    return 1;
  }
  return 0;
}
