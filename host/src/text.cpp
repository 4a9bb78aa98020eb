/*
 * Validates, repairs, trims and cuts UTF-8 by byte offset, with no shared state. utf8_sequence
 * judges the bytes at one offset: trim_unicode_space decodes only what it accepts, and utf8_lossy
 * copies what it accepts and replaces the rest. utf8_prefix_chars calls decode_at without that
 * check, so its input must already be well-formed.
 */
#include "text.h"

namespace mirvo {

namespace {

// ---- UTF-8 -------------------------------------------------------------------

bool is_unicode_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// Length of the well-formed sequence starting at s[i], or 0 when the bytes
// there are ill-formed; `consumed` then holds the length of the maximal
// ill-formed subpart to replace by one U+FFFD.
std::size_t utf8_sequence(std::string_view s, std::size_t i, std::size_t& consumed) {
  const auto b = static_cast<unsigned char>(s[i]);
  consumed = 1;
  if (b < 0x80) return 1;
  std::size_t need = 0;
  // These bounds apply to the second byte alone. Raising lo after E0 and F0 bars overlong forms;
  // lowering hi bars surrogates after ED and values above U+10FFFF after F4.
  unsigned char lo = 0x80, hi = 0xBF;
  if (b >= 0xC2 && b <= 0xDF) {
    need = 1;
  } else if (b == 0xE0) {
    need = 2, lo = 0xA0;
  } else if ((b >= 0xE1 && b <= 0xEC) || b == 0xEE || b == 0xEF) {
    need = 2;
  } else if (b == 0xED) {
    need = 2, hi = 0x9F;
  } else if (b == 0xF0) {
    need = 3, lo = 0x90;
  } else if (b >= 0xF1 && b <= 0xF3) {
    need = 3;
  } else if (b == 0xF4) {
    need = 3, hi = 0x8F;
  } else {
    return 0;
  }
  for (std::size_t k = 1; k <= need; ++k) {
    if (i + k >= s.size()) return 0;
    const auto c = static_cast<unsigned char>(s[i + k]);
    const unsigned char min = k == 1 ? lo : 0x80, max = k == 1 ? hi : 0xBF;
    if (c < min || c > max) return 0;
    // Grows with each accepted byte: for E2 82 41 it ends at 2, so 41 is examined afresh as the
    // next character.
    consumed = k + 1;
  }
  return need + 1;
}

// Decodes one code point of well-formed UTF-8 at s[i]; advances i.
char32_t decode_at(std::string_view s, std::size_t& i) {
  const auto b = static_cast<unsigned char>(s[i]);
  std::size_t len = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
  if (i + len > s.size()) len = s.size() - i;
  // The lead byte's payload bits come first, then six per following byte: E3 80 80 gives 3, then
  // two zero groups, so U+3000.
  char32_t c = len == 1 ? b : len == 2 ? (b & 0x1F) : len == 3 ? (b & 0x0F) : (b & 0x07);
  for (std::size_t k = 1; k < len; ++k)
    c = (c << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  i += len;
  return c;
}

}  // namespace

std::string trim_unicode_space(std::string_view text) {
  std::size_t begin = 0, end = text.size();
  // Leading: decode forward over well-formed spaces.
  while (begin < end) {
    std::size_t consumed = 0;
    const std::size_t len = utf8_sequence(text, begin, consumed);
    if (len == 0) break;
    std::size_t at = begin;
    if (!is_unicode_space(decode_at(text, at))) break;
    begin += len;
  }
  // Trailing: step back to the start of the last sequence.
  while (end > begin) {
    std::size_t start = end - 1;
    // Steps back over at most three continuation bytes, since a sequence has at most four bytes.
    while (start > begin && end - start < 4 &&
           (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80)
      --start;
    std::size_t consumed = 0;
    const std::size_t len = utf8_sequence(text, start, consumed);
    // The sequence must end exactly at end. For 20 80 the step back reaches the space, but its
    // length 1 stops short of the stray 80, so both bytes stay.
    if (len == 0 || start + len != end) break;
    std::size_t at = start;
    if (!is_unicode_space(decode_at(text, at))) break;
    end = start;
  }
  return std::string(text.substr(begin, end - begin));
}

std::string utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (std::size_t i = 0; i < bytes.size();) {
    std::size_t consumed = 0;
    const std::size_t len = utf8_sequence(bytes, i, consumed);
    if (len > 0) {
      out.append(bytes.substr(i, len));
      i += len;
    } else {
      out += "\xEF\xBF\xBD";
      // consumed is at least 1, so the loop moves on even over a lone bad byte.
      i += consumed;
    }
  }
  return out;
}

std::string utf8_prefix_chars(std::string_view text, std::size_t count) {
  std::size_t i = 0;
  for (std::size_t n = 0; n < count && i < text.size(); ++n) decode_at(text, i);
  return std::string(text.substr(0, i));
}

}  // namespace mirvo
