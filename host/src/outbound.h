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
// Asynchronous command: runs on a thread of its own and blocks until done.
fw::CommandResult http_get_json(const std::string& url);

// The cleaned form of an open_target target: blanks, then double quotes, then
// blanks again removed from both ends.
std::string clean_target(std::string_view target);

// The whole exchange of one http_get_json call.
inline constexpr std::chrono::seconds kHttpGetJsonTimeout{20};
// The largest answer http_get_json takes. The weather and location answers
// it serves are under 2 KB; a large document costs far more to parse and to
// hand to the page than its transfer (60 MiB of nested lists took 6 s and
// 1.2 GB), so a longer answer is refused before any of it is parsed.
inline constexpr std::size_t kHttpGetJsonMaxBytes = std::size_t{256} << 10;
inline constexpr std::string_view kHttpGetJsonTooLarge = "返回内容太大";

}  // namespace mirvo
