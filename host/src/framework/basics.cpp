#include "framework/basics.h"

#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <limits>

#include <nlohmann/json.hpp>

namespace mirvo {

int32_t round_saturating(double value) {
  if (std::isnan(value)) return 0;
  const double r = std::round(value);  // halves away from zero
  if (r >= static_cast<double>(std::numeric_limits<int32_t>::max()))
    return std::numeric_limits<int32_t>::max();
  if (r <= static_cast<double>(std::numeric_limits<int32_t>::min()))
    return std::numeric_limits<int32_t>::min();
  return static_cast<int32_t>(r);
}

std::string lower_ascii(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = lower_ascii_char(c);
  return out;
}

bool starts_with_ascii_nocase(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i)
    if (lower_ascii_char(text[i]) != lower_ascii_char(prefix[i])) return false;
  return true;
}

std::string dump_json(const nlohmann::json& value) {
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

void UniqueFd::reset(int fd) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

void log_error(std::string_view text) {
  std::fprintf(stderr, "Mirvo: %.*s\n", static_cast<int>(text.size()), text.data());
}

}  // namespace mirvo
