// Opening targets (programs, sites, paths) and fetching JSON documents.
#pragma once

#include <chrono>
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

}  // namespace mirvo
