// UTF-8 text helpers shared by the commands: trimming, lossy decoding and
// cutting at a character boundary.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace mirvo {

// Removes leading and trailing Unicode white space.
std::string trim_unicode_space(std::string_view text);
// Replaces every ill-formed UTF-8 sequence by U+FFFD (one per maximal
// ill-formed subpart), leaving well-formed text byte for byte.
std::string utf8_lossy(std::string_view bytes);
// The first `count` characters (code points) of well-formed UTF-8 text.
std::string utf8_prefix_chars(std::string_view text, std::size_t count);

}  // namespace mirvo
