// save_backup: the dialog's settings and owner, and writing the chosen file so
// that a failure never costs the user the previous backup.

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>

#include "backup.h"
#include "framework/fake_app.h"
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
  EXPECT_EQ(mode_of(fresh), 0666u & ~mask);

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

  // A folder we may not write into (permission bits do not bind root).
  if (::geteuid() != 0) {
    ::chmod(dir.path().c_str(), 0500);
    auto denied = save_to(path, "new");
    ::chmod(dir.path().c_str(), 0700);
    ASSERT_FALSE(denied.has_value());
    EXPECT_EQ(denied.error(), "写入备份失败：" + std::string(std::strerror(EACCES)));
    EXPECT_EQ(read_text(path), "previous backup");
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

TEST_F(SaveBackup, APathThatIsNotUtf8IsReportedWithReplacement) {
  const std::string path = dir / "b\xFF.json";
  auto result = save_to(path, "x");
  ASSERT_TRUE(result.has_value()) << result.error();
  EXPECT_EQ(*result, json(dir / "b\xEF\xBF\xBD.json"));
  EXPECT_EQ(read_text(path), "x");
}

}  // namespace
