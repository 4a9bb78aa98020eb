/*
 * Implements the shared helpers for numbers, ASCII text, JSON limits, file descriptors and error
 * output. The two depth checks complement each other: one scans text before it is parsed, the
 * other walks a value that already exists.
 */
#include "framework/basics.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <limits>
#include <nlohmann/json.hpp>
#include <utility>
#include <vector>

namespace mirvo {

int32_t round_saturating(double value) {
  // Tested first, since NaN fails both limit comparisons and would reach a cast that is undefined
  // for it.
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

// Counts brackets without validating the text: [{"a":"]["}] gives 2, as the brackets inside the
// string are skipped.
std::size_t json_nesting_depth(std::string_view text) {
  std::size_t depth = 0, deepest = 0;
  bool in_string = false, escaped = false;
  for (char c : text) {
    if (in_string) {
      if (escaped)
        escaped = false;
      else if (c == '\\')
        escaped = true;
      else if (c == '"')
        in_string = false;
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      // A stray closing bracket is ignored, which keeps the unsigned depth from wrapping below
      // zero.
      deepest = std::max(deepest, ++depth);
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return deepest;
}

bool json_too_deep(const nlohmann::json& value) {
  // The list of nodes still to visit lives on the heap. The root counts as level 1, so 1000 nested
  // lists pass and 1001 do not.
  std::vector<std::pair<const nlohmann::json*, std::size_t>> pending = {{&value, 1}};
  while (!pending.empty()) {
    auto [node, depth] = pending.back();
    pending.pop_back();
    if (!node->is_structured()) continue;
    if (depth > kMaxJsonDepth) return true;
    for (const nlohmann::json& child : *node) pending.emplace_back(&child, depth + 1);
  }
  return false;
}

std::string dump_json(const nlohmann::json& value) {
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

void UniqueFd::reset(int fd) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

int UniqueFd::close() {
  if (fd_ < 0) return 0;
  // Released before closing, so the destructor cannot close the same number again after it has
  // been reused.
  return ::close(release()) == 0 ? 0 : errno;
}

void log_error(std::string_view text) {
  // The explicit length is needed because a string_view need not end in a null byte.
  std::fprintf(stderr, "Mirvo: %.*s\n", static_cast<int>(text.size()), text.data());
}

}  // namespace mirvo
