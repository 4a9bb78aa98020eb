// Small helpers every layer of the host uses: 32-bit pixel arithmetic, ASCII
// text tests, the nesting limit of outside JSON, the one way JSON becomes text,
// an owned file descriptor and the one line format of messages on standard
// error. No GTK here.
#pragma once

#include <cstddef>
#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>
#include <utility>

namespace mirvo {

// Two's-complement wrap to 32 bits (well defined since C++20): 32-bit signed
// arithmetic that wraps on overflow without undefined behaviour.
inline int32_t wrap32(int64_t value) {
  return static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(value)));
}

// Rounds to the nearest integer, halves away from zero, saturating at the
// int32 limits; NaN gives 0.
int32_t round_saturating(double value);

// The ASCII letter's lower case; every other byte (UTF-8 included) as it is.
constexpr char lower_ascii_char(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

// The text with its ASCII letters in lower case.
std::string lower_ascii(std::string_view text);

// Whether `text` starts with `prefix`, ignoring the case of ASCII letters.
bool starts_with_ascii_nocase(std::string_view text, std::string_view prefix);

// JSON from outside (a page's message, a service's answer) may nest lists and
// objects this deep and no deeper. Nothing we exchange needs more, and
// copying a value or writing it out recurses once per level: a page message
// nested 100,000 deep overflowed the stack.
inline constexpr std::size_t kMaxJsonDepth = 1000;

// The deepest nesting of lists and objects in a JSON text (strings skipped),
// measured before parsing so that a hostile text is refused before anything
// recursive touches it.
std::size_t json_nesting_depth(std::string_view text);

// Whether a value nests lists and objects deeper than kMaxJsonDepth; walked
// without recursion, so a value of any depth can be measured.
bool json_too_deep(const nlohmann::json& value);

// Compact JSON text, UTF-8 left as it is; invalid UTF-8 in a string becomes
// U+FFFD instead of throwing.
std::string dump_json(const nlohmann::json& value);

// An owned file descriptor, closed when it goes out of scope.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  ~UniqueFd() { reset(); }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  // Gives the descriptor up without closing it.
  int release() { return std::exchange(fd_, -1); }
  void reset(int fd = -1);
  // Closes the descriptor now, for a caller that must know whether the close
  // failed (a write may report its error only here): 0, or the system's
  // error number. The descriptor is given up either way, as close(2) frees
  // it even when it fails. 0 when none is held.
  int close();

 private:
  int fd_ = -1;
};

// Writes "Mirvo: <text>" and a newline to standard error.
void log_error(std::string_view text);

}  // namespace mirvo
