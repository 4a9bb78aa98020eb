// Writing a backup file where the user chooses in a save dialog.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>

#include "framework/framework.h"

namespace mirvo {

// A waiting command: it runs on a detached thread of its own
// (App::spawn_waiting), never on one of spawn()'s workers or the main loop,
// and that thread waits while the save dialog is shown on the main loop and
// the file is written. The saved path, or null when the user cancelled.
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
// replaced file keeps its group and permission bits (when its group cannot be
// given to the new file, the group's bits are dropped instead); a new one is
// private (0600 less the umask): a backup holds the user's chats, notes and
// moods.
// Two cases are written in place instead, as a plain overwrite would: a file
// with more than one hard link (every link sees the new backup) and a
// writable file in a folder where no new file may be made. A file we may not
// write is never replaced. Never follows a link at `name` itself. The error
// is the system's text.
Status replace_file_at(int dir_fd, const std::string& name, std::string_view contents);
// The same with `change_group` in place of fchown(2) for giving the new file
// the old one's group (tests stand in a file system that has no chown).
using ChownFunction = int (*)(int fd, uid_t owner, gid_t group);
Status replace_file_at(int dir_fd, const std::string& name, std::string_view contents,
                       ChownFunction change_group);

// Writes the backup to the path chosen in the dialog: links at its end are
// followed as `follower` (the effective user) may follow them, then the file
// is replaced as replace_file_at does. The error is the system's text.
Status write_backup_file(const std::string& chosen, std::string_view contents, uid_t follower);

// The kernel's rule for following a link (fs.protected_symlinks): in a
// sticky world-writable folder such as /tmp, only a link of the follower's
// own or of the folder's owner; elsewhere any link. A link another user
// planted there would otherwise send the backup wherever it names.
bool may_follow_link(uid_t link_owner, uid_t folder_owner, mode_t folder_mode, uid_t follower);

// Creates a fresh temporary file in the folder, readable by its owner only
// from the moment it exists; its name goes to `name`, the system's error
// number of a failure to `err`.
Result<int> create_private_temporary(int dir_fd, std::string& name, int& err);

}  // namespace mirvo
