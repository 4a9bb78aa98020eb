// Cost of large answers to http_get_json, with and without its size cap.
//
// A loopback server answers with a JSON document of many small lists,
// "[[],[],…]", of 1 MiB or 60 MiB. Side by side, in one run:
//   - http_get_json on the 1 MiB and the 60 MiB answer: both refused by the
//     size cap, the transfer aborted before anything is parsed;
//   - uncapped: the 60 MiB answer read whole (under the general 64 MiB body
//     limit), parsed and written out again as the page would receive it:
//     what the command did before it had a cap of its own.
// Prints the median time of the rounds of each and the process's peak
// resident memory after each column (peak memory only grows: the columns run
// from the cheapest to the dearest).
#include <httplib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "http_client.h"
#include "measure.h"
#include "outbound.h"

namespace {

using mirvo::bench::median_ms;
using mirvo::bench::peak_rss_kib;
using Clock = std::chrono::steady_clock;
constexpr int kCappedRounds = 5;
constexpr int kUncappedRounds = 2;

std::string many_lists(std::size_t bytes) {
  std::string text = "[";
  text.reserve(bytes + 3);
  while (text.size() + 3 < bytes) text += "[],";
  text += "[]]";
  return text;
}

struct Column {
  double ms = 0;
  long peak_kib = 0;
  std::string outcome;
};

template <class Run>
Column measure(int rounds, Run run) {
  std::vector<double> times;
  Column column;
  for (int i = 0; i < rounds; ++i) {
    auto t0 = Clock::now();
    column.outcome = run();
    times.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
  }
  column.ms = median_ms(times);
  column.peak_kib = peak_rss_kib();
  return column;
}

}  // namespace

int main() {
  const std::string small = many_lists(std::size_t{1} << 20);
  const std::string large = many_lists(std::size_t{60} << 20);

  // The answers are written from the one copy in 64 KiB slices, so the
  // server's own cost stays out of the figures.
  auto serve = [](const std::string& body) {
    return [&body](const httplib::Request&, httplib::Response& res) {
      res.set_content_provider(body.size(), "application/json",
                               [&body](size_t offset, size_t length, httplib::DataSink& sink) {
                                 const size_t n = std::min<size_t>(length, 64 << 10);
                                 return sink.write(body.data() + offset, n);
                               });
    };
  };
  httplib::Server server;
  server.Get("/small", serve(small));
  server.Get("/large", serve(large));
  const int port = server.bind_to_any_port("127.0.0.1");
  std::thread listener([&] { server.listen_after_bind(); });
  while (!server.is_running()) std::this_thread::yield();
  const std::string base = "http://127.0.0.1:" + std::to_string(port);

  auto capped = [&](const std::string& path) {
    return [&, path] {
      auto result = mirvo::http_get_json(base + path);
      return result ? std::string("parsed") : "refused: " + result.error();
    };
  };
  const long rss_start = peak_rss_kib();
  const Column small_capped = measure(kCappedRounds, capped("/small"));
  const Column large_capped = measure(kCappedRounds, capped("/large"));
  const Column large_uncapped = measure(kUncappedRounds, [&] {
    mirvo::http::Request request;
    request.url = base + "/large";
    request.headers = {"Accept: application/json"};
    request.timeout = mirvo::kHttpGetJsonTimeout;
    auto reply = mirvo::http::fetch(request, 400 * 4, {std::size_t{64} << 20, "too large"});
    if (!reply) return "failed: " + reply.error();
    auto value = mirvo::http::parse_json_document(reply->text);
    if (!value) return std::string("not JSON");
    const std::string for_page = value->dump();  // what the page is sent
    return "parsed, " + std::to_string(for_page.size()) + " bytes written out";
  });

  server.stop();
  listener.join();

  std::printf(
      "http_get_json on answers of many small lists, loopback (peak RSS at start %ld KiB)\n",
      rss_start);
  std::printf("%-26s %16s %16s %18s\n", "", "1 MiB, capped", "60 MiB, capped", "60 MiB, uncapped");
  std::printf("%-26s %16.2f %16.2f %18.2f\n", "time, median (ms)", small_capped.ms, large_capped.ms,
              large_uncapped.ms);
  std::printf("%-26s %16ld %16ld %18ld\n", "peak RSS after (KiB)", small_capped.peak_kib,
              large_capped.peak_kib, large_uncapped.peak_kib);
  std::printf("rounds: %d, %d, %d\n", kCappedRounds, kCappedRounds, kUncappedRounds);
  std::printf("outcomes: %s | %s | %s\n", small_capped.outcome.c_str(),
              large_capped.outcome.c_str(), large_uncapped.outcome.c_str());
  return 0;
}
