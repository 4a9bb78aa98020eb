// Writing a backup file where the user chooses in a save dialog.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "framework/framework.h"

namespace mirvo {

// Asynchronous command (worker thread): the saved path, or null on cancel.
fw::CommandResult save_backup(fw::App& app, const std::string& file_name,
                              const std::string& contents,
                              const std::optional<std::string>& window_label);

// The dialog's suggested name: file_name as received, or "mirvo-backup.json"
// when it is empty or only white space.
std::string backup_suggested_name(const std::string& file_name);
// The dialog's owner: window_label when that window exists, else "settings",
// else "main", else empty (no owner).
std::string backup_dialog_owner(fw::App& app, const std::optional<std::string>& window_label);

// Replaces the file `name` inside the open folder `dir_fd` with `contents`:
// written to a temporary file in the same folder, flushed, then renamed over
// the old one, so a failure at any point leaves the old file as it was. A
// replaced file keeps its permission bits; a new one gets 0666 less the umask.
// Two cases are written in place instead, as a plain overwrite would: a file
// with more than one hard link (every link sees the new backup) and a
// writable file in a folder where no new file may be made. A file we may not
// write is never replaced. Never follows a link at `name` itself. The error
// is the system's text.
Status replace_file_at(int dir_fd, const std::string& name, std::string_view contents);

}  // namespace mirvo
