// Small measuring helpers the C++ benchmarks share.
#pragma once

#include <algorithm>
#include <fstream>
#include <string>
#include <vector>

namespace mirvo::bench {

// The process's peak resident memory so far (VmHWM), in KiB; -1 if unknown.
inline long peak_rss_kib() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  return -1;
}

inline double median_ms(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

}  // namespace mirvo::bench
