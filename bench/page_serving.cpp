// Page serving: each request decompresses its embedded Brotli entry. Prints,
// per page, the median time of serve_page beside a baseline that copies the
// same bytes from an uncompressed in-memory table (what keeping decompressed
// copies would cost per request), and the bytes the compression saves.
//
//   build/bench/bench_page_serving [rounds]

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "context.h"

namespace {

template <class F>
double median_us(int rounds, F&& f) {
  std::vector<double> times;
  times.reserve(rounds);
  for (int i = 0; i < rounds; ++i) {
    auto start = std::chrono::steady_clock::now();
    f();
    auto end = std::chrono::steady_clock::now();
    times.push_back(std::chrono::duration<double, std::micro>(end - start).count());
  }
  std::nth_element(times.begin(), times.begin() + times.size() / 2, times.end());
  return times[times.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 200;
  const auto& data = mirvo::embedded::kData;

  // The baseline table: every page kept decompressed.
  std::map<std::string, std::string> plain;
  for (size_t i = 0; i < data.page_count; ++i) {
    std::string path(data.pages[i].path);
    plain[path] = *mirvo::read_page(path);
  }

  std::printf("%-18s %9s %9s %6s %14s %14s %7s\n", "page", "raw B", "brotli B", "ratio", "serve us",
              "baseline us", "x");
  size_t raw_total = 0, packed_total = 0;
  double serve_total = 0, base_total = 0;
  volatile size_t sink = 0;
  for (size_t i = 0; i < data.page_count; ++i) {
    const auto& page = data.pages[i];
    std::string path(page.path);
    double serve = median_us(rounds, [&] { sink = sink + mirvo::serve_page(path).body.size(); });
    double base = median_us(rounds, [&] {
      std::string copy = plain[path];
      sink = sink + copy.size();
    });
    raw_total += page.raw_size;
    packed_total += page.size;
    serve_total += serve;
    base_total += base;
    std::printf("%-18s %9zu %9zu %5.1f%% %14.1f %14.1f %7.1f\n", path.c_str(), page.raw_size,
                page.size, 100.0 * page.size / std::max<size_t>(1, page.raw_size), serve, base,
                serve / std::max(0.001, base));
  }
  std::printf("%-18s %9zu %9zu %5.1f%% %14.1f %14.1f %7.1f\n", "all pages", raw_total, packed_total,
              100.0 * packed_total / std::max<size_t>(1, raw_total), serve_total, base_total,
              serve_total / std::max(0.001, base_total));
  std::printf("rounds per figure: %d (median)\n", rounds);
  return 0;
}
