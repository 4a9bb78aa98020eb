// Opening targets (programs, sites, paths) and fetching JSON documents.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

#include "framework/framework.h"

namespace mirvo {

// Synchronous command: runs on the main thread.
fw::CommandResult open_target(fw::App& app, const std::string& target,
                              const std::string& kind);
// Asynchronous command: runs on a worker thread and blocks until done.
fw::CommandResult http_get_json(const std::string& url);

// ---- Text helpers shared by the outbound commands, backup and site files ----

// Removes leading and trailing Unicode white space.
std::string trim_unicode_space(std::string_view text);
// Replaces every ill-formed UTF-8 sequence by U+FFFD (one per maximal
// ill-formed subpart), leaving well-formed text byte for byte.
std::string utf8_lossy(std::string_view bytes);
// The deepest nesting of lists and objects in a JSON text (strings skipped),
// measured before parsing so a hostile document cannot exhaust the stack.
std::size_t json_nesting_depth(std::string_view text);
// The first `count` characters (code points) of well-formed UTF-8 text.
std::string utf8_prefix_chars(std::string_view text, std::size_t count);

// The cleaned form of an open_target target: blanks, then double quotes, then
// blanks again removed from both ends.
std::string clean_target(std::string_view target);

// The most response body an outbound call keeps in memory; a larger reply
// ends the call instead of exhausting memory before the time-out.
inline constexpr std::size_t kMaxBodyBytes = std::size_t{64} << 20;
inline constexpr const char* kBodyTooLarge = "响应正文超过 64 MiB，已停止读取";

namespace detail {
// http_get_json with another time-out for the whole exchange and another
// body limit (tests only).
fw::CommandResult http_get_json(const std::string& url,
                                std::chrono::milliseconds timeout,
                                std::size_t max_body = kMaxBodyBytes);
}  // namespace detail

}  // namespace mirvo
