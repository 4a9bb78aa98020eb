// save_backup: the dialog's settings and owner, and writing the chosen file so
// that a failure never costs the user the previous backup.

#include "backup.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <functional>

#include "fake/fake_app.h"
#include "framework/basics.h"
#include "scratch_folder.h"

namespace {

using mirvo::json;
using mirvo::fake::FakeApp;
using mirvo::testing::read_text;
using mirvo::testing::ScratchFolder;
using mirvo::testing::write_text;
namespace fs = std::filesystem;
namespace fw = mirvo::fw;

std::vector<std::string> entries(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(folder)) names.push_back(e.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

mode_t mode_of(const std::string& path) {
  struct stat st {};
  ::stat(path.c_str(), &st);
  return st.st_mode & 07777;
}

TEST(BackupDialog, SuggestedName) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", "mirvo-backup.json"},
      {"   ", "mirvo-backup.json"},
      {"\t\u3000\n", "mirvo-backup.json"},
      {" mirvo-2026.json ", " mirvo-2026.json "},  // suggested as received
      {"备份.json", "备份.json"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(mirvo::backup_suggested_name(in), out) << in;
}

TEST(BackupDialog, OwnerFallsBackToSettingsThenMain) {
  struct Case {
    std::vector<std::string> windows;
    std::optional<std::string> label;
    std::string owner;
  };
  const std::vector<Case> cases = {
      {{"main"}, "settings", "main"},  // settings never created
      {{}, std::nullopt, ""},
      {{}, "settings", ""},
      {{"main", "settings"}, "main", "main"},
      {{"main", "settings"}, std::nullopt, "settings"},
      {{"main", "settings"}, "ghost", "settings"},
      {{"pet", "main"}, "pet", "pet"},
  };
  for (const Case& c : cases) {
    FakeApp app;
    for (const auto& label : c.windows) {
      fw::WindowOptions options;
      options.label = label;
      app.add_window(options);
    }
    app.set_save_dialog_answer(std::nullopt);
    ASSERT_EQ(mirvo::save_backup(app, "", "{}", c.label), json(nullptr));
    const auto dialogs = app.save_dialogs();
    ASSERT_EQ(dialogs.size(), 1u);
    EXPECT_EQ(dialogs[0].owner, c.owner) << c.label.value_or("(none)");
    EXPECT_EQ(dialogs[0].title, "导出备份");
    EXPECT_EQ(dialogs[0].filter_name, "Mirvo 备份");
    EXPECT_EQ(dialogs[0].extensions, std::vector<std::string>{"json"});
    EXPECT_EQ(dialogs[0].suggested_name, "mirvo-backup.json");
  }
}

class SaveBackup : public ::testing::Test {
 protected:
  // Saves `contents` to `path` as if the user chose it in the dialog.
  fw::CommandResult save_to(const std::string& path, const std::string& contents) {
    app.set_save_dialog_answer(path);
    return mirvo::save_backup(app, "mirvo-backup.json", contents, std::nullopt);
  }
  ScratchFolder dir;
  FakeApp app;
};

TEST_F(SaveBackup, OverwritingReplacesTheWholeFileAndKeepsItsMode) {
  const std::string path = dir / "backup.json";
  write_text(path, std::string(5000, 'x'), 0640);
  const std::string contents = "{\"app\":\"Mirvo\",\"note\":\"中文\"}";
  ASSERT_EQ(save_to(path, contents), json(path));
  EXPECT_EQ(read_text(path), contents);
  EXPECT_EQ(mode_of(path), 0640u);
  EXPECT_EQ(entries(dir.path()), std::vector<std::string>{"backup.json"});  // no leftovers
}

TEST_F(SaveBackup, NewAndEmptyFiles) {
  const std::string fresh = dir / "new.json";
  ASSERT_EQ(save_to(fresh, "abc"), json(fresh));
  EXPECT_EQ(read_text(fresh), "abc");
  const mode_t mask = ::umask(0);
  ::umask(mask);
  EXPECT_EQ(mode_of(fresh), 0600u & ~mask);  // private: chats, notes and moods

  const std::string empty = dir / "empty.json";
  write_text(empty, "old contents");
  ASSERT_EQ(save_to(empty, ""), json(empty));
  EXPECT_TRUE(fs::exists(empty));
  EXPECT_EQ(fs::file_size(empty), 0u);
}

TEST_F(SaveBackup, CancelWritesNothing) {
  const std::string path = dir / "backup.json";
  write_text(path, "previous");
  app.set_save_dialog_answer(std::nullopt);
  ASSERT_EQ(mirvo::save_backup(app, "backup.json", "new", "settings"), json(nullptr));
  EXPECT_EQ(read_text(path), "previous");
  EXPECT_EQ(entries(dir.path()), std::vector<std::string>{"backup.json"});
}

TEST_F(SaveBackup, DialogFailure) {
  app.fail("save_dialog", "no portal");
  auto result = mirvo::save_backup(app, "a.json", "x", std::nullopt);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), "无法打开保存窗口：no portal");
}

TEST_F(SaveBackup, WriteFailuresKeepTheOldFile) {
  // The disk fills up half-way (a file size limit works even for root):
  // writing in place would already have emptied the old backup.
  const std::string path = dir / "backup.json";
  write_text(path, "previous backup");
  rlimit old_limit{};
  ::getrlimit(RLIMIT_FSIZE, &old_limit);
  auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
  rlimit small = old_limit;
  small.rlim_cur = 8;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  auto result = save_to(path, std::string(100, 'n'));
  ::setrlimit(RLIMIT_FSIZE, &old_limit);
  std::signal(SIGXFSZ, old_handler);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), "写入备份失败：" + std::string(std::strerror(EFBIG)));
  EXPECT_EQ(read_text(path), "previous backup");
  EXPECT_EQ(entries(dir.path()), std::vector<std::string>{"backup.json"});

  // A folder that is gone, and a folder chosen as the file.
  for (const std::string& bad : {dir / "gone/backup.json", dir.path().string()}) {
    auto failed = save_to(bad, "x");
    ASSERT_FALSE(failed.has_value()) << bad;
    EXPECT_TRUE(failed.error().starts_with("写入备份失败：")) << failed.error();
  }
  EXPECT_TRUE(fs::is_directory(dir.path()));
}

// The save as the dialog would answer it, run by an unprivileged user when
// the test runs as root (permission bits do not bind root): a child process
// drops to "nobody" and sends its answer back.
fw::CommandResult save_as_user(const std::string& path, const std::string& contents) {
  if (::geteuid() != 0) {
    FakeApp app;
    app.set_save_dialog_answer(path);
    return mirvo::save_backup(app, "mirvo-backup.json", contents, std::nullopt);
  }
  int fds[2];
  if (::pipe(fds) != 0) return mirvo::fail("pipe");
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    json answer;
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) {
      answer = {{"err", "setuid"}};
    } else {
      FakeApp app;
      app.set_save_dialog_answer(path);
      auto result = mirvo::save_backup(app, "mirvo-backup.json", contents, std::nullopt);
      answer = result ? json{{"ok", *result}} : json{{"err", result.error()}};
    }
    const std::string text = answer.dump();
    (void)!::write(fds[1], text.data(), text.size());
    ::_exit(0);
  }
  ::close(fds[1]);
  std::string text;
  char buffer[4096];
  for (ssize_t n; (n = ::read(fds[0], buffer, sizeof buffer)) > 0;) text.append(buffer, size_t(n));
  ::close(fds[0]);
  ::waitpid(pid, nullptr, 0);
  const json answer = json::parse(text);
  if (answer.contains("ok")) return answer["ok"];
  return mirvo::fail(answer["err"].get<std::string>());
}

TEST_F(SaveBackup, WhatAPlainOverwriteCouldDoStillWorks) {
  struct Case {
    const char* what;
    // Makes the tree in `folder` and gives the path chosen in the dialog.
    std::function<std::string(const fs::path& folder)> arrange;
    std::string error;  // empty: saved
    // Checked after the save: every path and what it must hold.
    std::vector<std::pair<std::string, std::string>> holds;
  };
  const std::string denied = "写入备份失败：" + std::string(std::strerror(EACCES));
  const std::vector<Case> cases = {
      {"a writable file in a folder we may not add to is written in place",
       [](const fs::path& f) {
         write_text(f / "b.json", "old", 0666);
         ::chmod(f.c_str(), 0555);
         return (f / "b.json").string();
       },
       "",
       {{"b.json", "new"}}},
      {"a file we may not write in such a folder stays",
       [](const fs::path& f) {
         write_text(f / "b.json", "old", 0644);
         ::chmod(f.c_str(), 0555);
         return (f / "b.json").string();
       },
       denied,
       {{"b.json", "old"}}},
      {"a new file in such a folder is refused",
       [](const fs::path& f) {
         ::chmod(f.c_str(), 0555);
         return (f / "b.json").string();
       },
       denied,
       {}},
      {"every hard link sees the new backup",
       [](const fs::path& f) {
         write_text(f / "b.json", "old", 0666);
         fs::create_hard_link(f / "b.json", f / "other.json");
         return (f / "b.json").string();
       },
       "",
       {{"b.json", "new"}, {"other.json", "new"}}},
      {"a dangling link creates the file it names",
       [](const fs::path& f) {
         fs::create_directory(f / "sub");
         ::chmod((f / "sub").c_str(), 0777);
         fs::create_symlink("sub/target.json", f / "link.json");
         return (f / "link.json").string();
       },
       "",
       {{"sub/target.json", "new"}, {"link.json", "new"}}},
      {"a link to a file updates that file",
       [](const fs::path& f) {
         write_text(f / "real.json", "old", 0666);
         fs::create_symlink(f / "real.json", f / "link.json");
         return (f / "link.json").string();
       },
       "",
       {{"real.json", "new"}, {"link.json", "new"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ScratchFolder tree;
    ::chmod(tree.path().c_str(), 0777);
    const std::string chosen = c.arrange(tree.path());
    auto result = save_as_user(chosen, "new");
    ::chmod(tree.path().c_str(), 0700);
    if (c.error.empty()) {
      ASSERT_TRUE(result.has_value()) << result.error();
      EXPECT_EQ(*result, json(chosen));
    } else {
      ASSERT_FALSE(result.has_value());
      EXPECT_EQ(result.error(), c.error);
    }
    for (const auto& [name, text] : c.holds) EXPECT_EQ(read_text(tree / name), text) << name;
    if (c.what == cases[3].what) {
      EXPECT_EQ(fs::hard_link_count(tree / "b.json"), 2u);
      EXPECT_EQ(mode_of(tree / "b.json"), 0666u);
    }
    if (c.what == cases[4].what) {
      EXPECT_TRUE(fs::is_symlink(tree / "link.json"));
    }
  }
}

TEST_F(SaveBackup, ALinkChosenInTheDialogUpdatesTheFileItPointsTo) {
  fs::create_directory(dir.path() / "real");
  const std::string target = dir / "real/backup.json", link = dir / "link.json";
  write_text(target, "previous");
  fs::create_symlink(target, link);
  ASSERT_EQ(save_to(link, "new"), json(link));
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_EQ(read_text(target), "new");
}

TEST_F(SaveBackup, TheTemporaryFileIsPrivateWhateverTheUmask) {
  const mode_t mask = ::umask(0);
  mirvo::UniqueFd folder(::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  std::string name;
  int err = 0;
  auto fd = mirvo::create_private_temporary(folder.get(), name, err);
  ::umask(mask);
  ASSERT_TRUE(fd.has_value()) << fd.error();
  mirvo::UniqueFd temp(*fd);
  struct stat st {};
  ASSERT_EQ(::fstat(temp.get(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);

  // Saved with no umask at all, a new backup is still private and an
  // existing one keeps exactly its own bits.
  const std::string fresh = dir / "fresh.json", shared = dir / "shared.json";
  write_text(shared, "old", 0640);
  ::umask(0);
  auto first = save_to(fresh, "{}");
  auto second = save_to(shared, "{}");
  ::umask(mask);
  ASSERT_TRUE(first.has_value() && second.has_value());
  EXPECT_EQ(mode_of(fresh), 0600u);
  EXPECT_EQ(mode_of(shared), 0640u);
}

gid_t group_of(const std::string& path) {
  struct stat st {};
  ::stat(path.c_str(), &st);
  return st.st_gid;
}

TEST_F(SaveBackup, AReplacedBackupKeepsItsGroupOrDropsTheGroupsBits) {
  if (::geteuid() != 0)
    GTEST_SKIP() << "giving a file a group of another user's takes root; run as root to test it";
  // A group neither the test nor "nobody" belongs to.
  constexpr gid_t kShared = 4242;
  const std::string kept = dir / "kept.json";
  write_text(kept, "old", 0640);
  ASSERT_EQ(::chown(kept.c_str(), static_cast<uid_t>(-1), kShared), 0);
  ASSERT_EQ(save_to(kept, "new"), json(kept));
  EXPECT_EQ(read_text(kept), "new");
  EXPECT_EQ(mode_of(kept), 0640u);
  EXPECT_EQ(group_of(kept), kShared);

  // "nobody" may not give its new file that group: the file becomes its own
  // group's, and that group gets none of the bits the old one had.
  ScratchFolder tree;
  ::chmod(tree.path().c_str(), 0777);
  const std::string lost = tree / "lost.json";
  write_text(lost, "old", 0664);
  ASSERT_EQ(::chown(lost.c_str(), 65534, kShared), 0);
  auto result = save_as_user(lost, "new");
  ::chmod(tree.path().c_str(), 0700);
  ASSERT_TRUE(result.has_value()) << result.error();
  EXPECT_EQ(read_text(lost), "new");
  EXPECT_EQ(mode_of(lost), 0604u);
  EXPECT_EQ(group_of(lost), 65534u);
}

// A group of the test's own that new files in a plain folder do not get: any
// group for root, else one of the user's other groups; nullopt when there is
// none.
std::optional<gid_t> another_group() {
  if (::geteuid() == 0) return 4242;
  gid_t groups[256];
  const int n = ::getgroups(256, groups);
  for (int i = 0; i < n; ++i)
    if (groups[i] != ::getegid()) return groups[i];
  return std::nullopt;
}

// What the file system answered to the group change, and how often it was
// asked (the stand-in for fchown below).
int chown_answer = 0;
int chown_calls = 0;
int refusing_chown(int, uid_t, gid_t) {
  ++chown_calls;
  errno = chown_answer;
  return -1;
}

// A FUSE mount of the desktop's (gvfs) has no chown: it answers ENOSYS or
// EOPNOTSUPP. The backup is then saved as when the group may not be given,
// without the group's bits; any other failure keeps the old backup.
TEST(ReplaceFile, AFileSystemWithoutChownStillSaves) {
  const std::optional<gid_t> group = another_group();
  if (!group) GTEST_SKIP() << "the user has no second group to give the old backup";
  struct Case {
    int answer;
    bool saved;
  };
  for (const Case& c :
       std::vector<Case>{{ENOSYS, true}, {EOPNOTSUPP, true}, {EPERM, true}, {EIO, false}}) {
    SCOPED_TRACE(std::strerror(c.answer));
    ScratchFolder tree;
    const std::string path = tree / "backup.json";
    write_text(path, "old", 0664);
    ASSERT_EQ(::chown(path.c_str(), static_cast<uid_t>(-1), *group), 0);
    chown_answer = c.answer;
    chown_calls = 0;
    mirvo::UniqueFd folder(::open(tree.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    mirvo::Status written =
        mirvo::replace_file_at(folder.get(), "backup.json", "new", refusing_chown);
    EXPECT_EQ(chown_calls, 1);
    EXPECT_EQ(entries(tree.path()), std::vector<std::string>{"backup.json"});  // no leftovers
    if (c.saved) {
      ASSERT_TRUE(written) << written.error();
      EXPECT_EQ(read_text(path), "new");
      EXPECT_EQ(mode_of(path), 0604u);
      EXPECT_EQ(group_of(path), ::getegid());
    } else {
      ASSERT_FALSE(written);
      EXPECT_EQ(written.error(), std::strerror(EIO));
      EXPECT_EQ(read_text(path), "old");
      EXPECT_EQ(group_of(path), *group);
    }
  }
}

// A new file that has the old one's group already needs no group change, so
// a file system without chown keeps every bit of a backup of the user's own
// group.
TEST(ReplaceFile, NoGroupChangeWhenTheGroupIsTheSame) {
  ScratchFolder tree;
  const std::string path = tree / "backup.json";
  write_text(path, "old", 0660);
  chown_answer = ENOSYS;
  chown_calls = 0;
  mirvo::UniqueFd folder(::open(tree.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  mirvo::Status written =
      mirvo::replace_file_at(folder.get(), "backup.json", "new", refusing_chown);
  ASSERT_TRUE(written) << written.error();
  EXPECT_EQ(chown_calls, 0);
  EXPECT_EQ(read_text(path), "new");
  EXPECT_EQ(mode_of(path), 0660u);
  EXPECT_EQ(group_of(path), ::getegid());
}

TEST(BackupLinks, FollowedOnlyWhereTheKernelWould) {
  const uid_t me = 1000, other = 1001, root = 0;
  struct Case {
    uid_t link_owner, folder_owner;
    mode_t folder_mode;
    bool follows;
  };
  const std::vector<Case> cases = {
      {other, root, 01777, false},  // planted in /tmp by another user
      {me, root, 01777, true},      // our own link in /tmp
      {root, root, 01777, true},    // the folder owner's link
      {other, other, 01777, true},  // a sticky folder of that user's own
      {other, root, 01770, true},   // the kernel's rule asks for world-writable
      {other, root, 01775, true},   // sticky, nobody else may plant there
      {other, root, 00777, true},   // not sticky: the kernel follows any link
      {other, root, 00755, true},
  };
  for (const Case& c : cases)
    EXPECT_EQ(mirvo::may_follow_link(c.link_owner, c.folder_owner, c.folder_mode, me), c.follows)
        << std::oct << c.folder_mode << " link " << std::dec << c.link_owner;
}

// A link in a sticky world-writable folder that belongs neither to the saver
// nor to the folder's owner, with the uid the save runs as.
struct ForeignLink {
  std::string link;
  uid_t follower;
};
ForeignLink plant_foreign_link(const fs::path& sticky, const std::string& target) {
  const std::string link =
      (sticky / ("mirvo-backup-" + std::to_string(::getpid()) + ".json")).string();
  fs::create_symlink(target, link);
  if (::geteuid() == 0) {
    // Root plants it as "nobody" in a sticky folder of root's own.
    ::lchown(link.c_str(), 65534, 65534);
    return {link, 0};
  }
  // Elsewhere the folder is /tmp (root's) and the saver another user.
  return {link, ::geteuid() + 1};
}

TEST(BackupLinks, AnotherUsersLinkInAStickyFolderIsRefused) {
  ScratchFolder dir;
  const fs::path sticky = ::geteuid() == 0 ? dir.path() / "shared" : fs::path("/tmp");
  if (::geteuid() == 0) {
    fs::create_directory(sticky);
    ::chmod(sticky.c_str(), 01777);
  }
  struct stat st {};
  if (::stat(sticky.c_str(), &st) != 0 || (st.st_mode & 01002) != 01002)
    GTEST_SKIP() << sticky << " is no sticky world-writable folder";

  const std::string denied = "写入备份失败：" + std::string(std::strerror(EACCES));
  const std::string existing = dir / "victim.json", dangling = dir / "created.json";
  write_text(existing, "the victim's file", 0644);
  for (const std::string& target : {existing, dangling}) {
    SCOPED_TRACE(target);
    const ForeignLink planted = plant_foreign_link(sticky, target);
    auto refused = mirvo::write_backup_file(planted.link, "our backup", planted.follower);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ("写入备份失败：" + refused.error(), denied);
    EXPECT_TRUE(fs::is_symlink(planted.link));
    if (target == existing) {
      EXPECT_EQ(read_text(existing), "the victim's file");
    }
    EXPECT_FALSE(fs::exists(dangling));
    // The same link is followed by the user it belongs to.
    struct stat link_st {};
    ASSERT_EQ(::lstat(planted.link.c_str(), &link_st), 0);
    ASSERT_TRUE(
        mirvo::write_backup_file(planted.link, "owner's backup", link_st.st_uid).has_value());
    EXPECT_EQ(read_text(target), "owner's backup");
    fs::remove(planted.link);
    fs::remove(dangling);
  }
}

TEST_F(SaveBackup, OurOwnLinkInAStickyFolderIsFollowed) {
  const fs::path sticky = dir.path() / "shared";
  fs::create_directory(sticky);
  ::chmod(sticky.c_str(), 01777);
  const std::string target = dir / "real.json", link = (sticky / "link.json").string();
  write_text(target, "previous", 0600);
  fs::create_symlink(target, link);
  ASSERT_EQ(save_to(link, "new"), json(link));
  EXPECT_EQ(read_text(target), "new");
  EXPECT_TRUE(fs::is_symlink(link));
}

TEST_F(SaveBackup, APathThatIsNotUtf8IsReportedWithReplacement) {
  const std::string path = dir / "b\xFF.json";
  auto result = save_to(path, "x");
  ASSERT_TRUE(result.has_value()) << result.error();
  EXPECT_EQ(*result, json(dir / "b\xEF\xBF\xBD.json"));
  EXPECT_EQ(read_text(path), "x");
}

}  // namespace
