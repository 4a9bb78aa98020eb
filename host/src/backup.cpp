#include "backup.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "framework/basics.h"
#include "text.h"

namespace mirvo {

namespace {

std::string errno_text(int err) { return std::strerror(err); }

using Fd = UniqueFd;

Status write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(errno_text(errno));
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

std::string folder_of(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
}

// The chosen path with the links at its end followed, so the file the user
// picked is written and not the link standing in for it. A dangling link
// gives the path it points to, where the backup is then created. A link the
// kernel would refuse to follow for `follower` stops the save (EACCES), as
// opening the path would have.
Result<std::string> resolve_final_link(std::string path, uid_t follower) {
  for (int hops = 0; hops < 40; ++hops) {  // the kernel's own limit on links
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return path;
    struct stat folder {};
    if (::stat(folder_of(path).c_str(), &folder) != 0) return fail(errno_text(errno));
    if (!may_follow_link(st.st_uid, folder.st_uid, folder.st_mode, follower))
      return fail(errno_text(EACCES));
    char target[PATH_MAX];
    const ssize_t n = ::readlink(path.c_str(), target, sizeof target);
    if (n <= 0 || static_cast<size_t>(n) >= sizeof target) return path;
    std::string next(target, static_cast<size_t>(n));
    if (next.front() != '/') {
      const size_t slash = path.find_last_of('/');
      if (slash != std::string::npos) next = path.substr(0, slash + 1) + next;
    }
    path = std::move(next);
  }
  return path;
}

// Writes over the file itself: for a file with several names (every link
// sees the new backup) and for a writable file in a folder we may not add a
// file to. The old contents are overwritten only once the new ones are all
// written; a failure part-way leaves the start of the new text in it.
Status write_in_place(int dir_fd, const std::string& name, std::string_view contents) {
  Fd fd(::openat(dir_fd, name.c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC));
  if (fd.get() < 0) return fail(errno_text(errno));
  if (Status written = write_all(fd.get(), contents); !written) return written;
  if (::ftruncate(fd.get(), static_cast<off_t>(contents.size())) != 0)
    return fail(errno_text(errno));
  if (::fsync(fd.get()) != 0) return fail(errno_text(errno));
  if (const int err = fd.close()) return fail(errno_text(err));
  return {};
}

}  // namespace

bool may_follow_link(uid_t link_owner, uid_t folder_owner, mode_t folder_mode, uid_t follower) {
  if (link_owner == follower || link_owner == folder_owner) return true;
  const bool shared_sticky = (folder_mode & S_ISVTX) && (folder_mode & S_IWOTH);
  return !shared_sticky;
}

Result<int> create_private_temporary(int dir_fd, std::string& name, int& err) {
  static std::atomic<unsigned> counter{0};
  for (int attempt = 0; attempt < 100; ++attempt) {
    name = ".mirvo-" + std::to_string(::getpid()) + "-" + std::to_string(counter++) + ".tmp";
    const int fd =
        ::openat(dir_fd, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0) return fd;
    err = errno;
    if (err != EEXIST) return fail(errno_text(err));
  }
  return fail(errno_text(EEXIST));
}

Status write_backup_file(const std::string& chosen, std::string_view contents, uid_t follower) {
  Result<std::string> resolved = resolve_final_link(chosen, follower);
  if (!resolved) return fail(resolved.error());
  const std::string& path = *resolved;
  const size_t slash = path.find_last_of('/');
  const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  if (name.empty()) return fail(errno_text(EISDIR));
  Fd dir(::open(folder_of(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() < 0) return fail(errno_text(errno));
  return replace_file_at(dir.get(), name, contents);
}

Status replace_file_at(int dir_fd, const std::string& name, std::string_view contents) {
  return replace_file_at(dir_fd, name, contents, ::fchown);
}

Status replace_file_at(int dir_fd, const std::string& name, std::string_view contents,
                       ChownFunction change_group) {
  std::optional<mode_t> old_mode;
  gid_t old_group = 0;
  struct stat st {};
  if (::fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
    if (S_ISDIR(st.st_mode)) return fail(errno_text(EISDIR));
    // A file we could not have overwritten in place stays as it is.
    if (S_ISREG(st.st_mode) && ::faccessat(dir_fd, name.c_str(), W_OK, 0) != 0)
      return fail(errno_text(errno));
    if (S_ISREG(st.st_mode)) {
      old_mode = st.st_mode & 07777;
      old_group = st.st_gid;
    }
    // A rename would give this name a new file and leave the other links
    // with the old backup.
    if (S_ISREG(st.st_mode) && st.st_nlink > 1) return write_in_place(dir_fd, name, contents);
  } else if (errno != ENOENT) {
    return fail(errno_text(errno));
  }

  std::string temp_name;
  int temp_error = 0;
  Result<int> temp = create_private_temporary(dir_fd, temp_name, temp_error);
  if (!temp) {
    // No new file may be made in the folder, but the old one may be written.
    if (old_mode && (temp_error == EACCES || temp_error == EPERM))
      return write_in_place(dir_fd, name, contents);
    return fail(temp.error());
  }
  Fd fd(*temp);
  auto abandon = [&](int err) -> Status {
    ::unlinkat(dir_fd, temp_name.c_str(), 0);
    return fail(errno_text(err));
  };
  // A replaced backup keeps its own group and mode, given before the first
  // byte: the file never holds any of the new backup under wider bits than it
  // ends with. A group we may not give the file (one we are not a member of,
  // or any on a file system without chown, as a desktop's FUSE mounts answer
  // ENOSYS or EOPNOTSUPP) gets none of the old group's bits: the writer's own
  // group must not gain what only the old group could read. A new file that
  // has the group already needs no change.
  if (old_mode) {
    mode_t mode = *old_mode;
    struct stat fresh {};
    if (::fstat(fd.get(), &fresh) != 0) return abandon(errno);
    if (fresh.st_gid != old_group &&
        change_group(fd.get(), static_cast<uid_t>(-1), old_group) != 0) {
      if (errno != EPERM && errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP)
        return abandon(errno);
      mode &= ~static_cast<mode_t>(S_IRWXG | S_ISGID);
    }
    if (::fchmod(fd.get(), mode) != 0) return abandon(errno);
  }
  if (Status written = write_all(fd.get(), contents); !written) {
    ::unlinkat(dir_fd, temp_name.c_str(), 0);
    return written;
  }
  if (::fsync(fd.get()) != 0) return abandon(errno);
  if (const int err = fd.close()) return abandon(err);
  if (::renameat(dir_fd, temp_name.c_str(), dir_fd, name.c_str()) != 0) return abandon(errno);
  ::fsync(dir_fd);  // best effort: the rename reaches the disk
  return {};
}

std::string backup_suggested_name(const std::string& file_name) {
  return trim_unicode_space(file_name).empty() ? "mirvo-backup.json" : file_name;
}

std::string backup_dialog_owner(fw::App& app, const std::optional<std::string>& window_label) {
  if (window_label && app.get_window(*window_label)) return *window_label;
  if (app.get_window("settings")) return "settings";
  if (app.get_window("main")) return "main";
  return "";
}

fw::CommandResult save_backup(fw::App& app, const std::string& file_name,
                              const std::string& contents,
                              const std::optional<std::string>& window_label) {
  fw::SaveDialogOptions options;
  options.title = "导出备份";
  options.filter_name = "Mirvo 备份";
  options.extensions = {"json"};
  options.suggested_name = backup_suggested_name(file_name);
  options.owner = backup_dialog_owner(app, window_label);

  Result<std::optional<std::string>> picked = app.save_dialog(options);
  if (!picked) return fail("无法打开保存窗口：" + picked.error());
  if (!*picked) return json(nullptr);
  const std::string& path = **picked;
  if (Status written = write_backup_file(path, contents, ::geteuid()); !written)
    return fail("写入备份失败：" + written.error());
  return json(utf8_lossy(path));
}

}  // namespace mirvo
