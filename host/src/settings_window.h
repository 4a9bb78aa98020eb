// The settings window: created on first use, brought forward afterwards.
#pragma once

#include <optional>
#include <string>

#include "framework/framework.h"

namespace mirvo {

// Asynchronous command (worker thread).
fw::CommandResult open_settings_window(fw::App& app,
                                       const std::optional<std::string>& tab,
                                       const std::optional<std::string>& focus);

}  // namespace mirvo
