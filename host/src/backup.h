// Writing a backup file where the user chooses in a save dialog.
#pragma once

#include <optional>
#include <string>

#include "framework/framework.h"

namespace mirvo {

// Asynchronous command (worker thread): the saved path, or null on cancel.
fw::CommandResult save_backup(fw::App& app, const std::string& file_name,
                              const std::string& contents,
                              const std::optional<std::string>& window_label);

}  // namespace mirvo
