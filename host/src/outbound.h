// Opening targets (programs, sites, paths) and fetching JSON documents.
#pragma once

#include <string>

#include "framework/framework.h"

namespace mirvo {

// Synchronous command: runs on the main thread.
fw::CommandResult open_target(fw::App& app, const std::string& target,
                              const std::string& kind);
// Asynchronous command: runs on a worker thread and blocks until done.
fw::CommandResult http_get_json(const std::string& url);

}  // namespace mirvo
