// open_site_in_browser: the two embedded files written to a private per-user
// folder, links planted there are not followed, and the page is opened.

#include "product_site.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "context.h"
#include "fake/fake_app.h"
#include "scoped_env.h"
#include "scratch_folder.h"

namespace {

using mirvo::json;
using mirvo::fake::FakeApp;
using mirvo::fake::Launch;
using mirvo::testing::read_text;
using mirvo::testing::ScopedEnv;
using mirvo::testing::ScratchFolder;
using mirvo::testing::write_text;
namespace fs = std::filesystem;

// Uses lstat, so a link reports its own mode rather than its target's. The mask drops the
// file-type bits and keeps the permission and special bits, so a private folder compares equal to
// 0700. If the path can't be read, the zeroed struct yields 0.
mode_t mode_of(const std::string& path) {
  struct stat st {};
  ::lstat(path.c_str(), &st);
  return st.st_mode & 07777;
}

class ProductSite : public ::testing::Test {
 protected:
  void SetUp() override {
    page = mirvo::read_page("/site/index.html");
    style = mirvo::read_page("/site/site.css");
    // Skipping here also keeps the test body from running, which is why the tests can dereference
    // page and style unchecked.
    if (!page || !style) GTEST_SKIP() << "the product page is not in the page table yet";
    ::chmod(runtime.path().c_str(), 0700);
    // The folder was set to 0700 just before, because a runtime folder open to others is passed
    // over in favour of the cache folder.
    env.set("XDG_RUNTIME_DIR", runtime.path().string());
    env.set("XDG_CACHE_HOME", cache.path().string());
  }
  // Only builds the path; tests that need the folder beforehand create it themselves.
  std::string site() const { return runtime / "mirvo-official-site"; }

  std::optional<std::string> page, style;
  // Members are destroyed in reverse order, so env goes before the folders its variables point to.
  ScratchFolder runtime, cache, elsewhere;
  ScopedEnv env;
  FakeApp app;
};

TEST_F(ProductSite, WritesBothFilesPrivatelyAndOpensThePage) {
  ASSERT_EQ(mirvo::product_site_folder(), site());
  // The second round finds the folder and both files already in place and must still succeed, and
  // it opens the page again.
  for (int call = 1; call <= 2; ++call) {
    ASSERT_EQ(mirvo::open_site_in_browser(app), json(nullptr)) << call;
    EXPECT_EQ(read_text(site() + "/index.html"), *page);
    EXPECT_EQ(read_text(site() + "/site.css"), *style);
  }
  EXPECT_EQ(mode_of(site()), 0700u);
  const Launch open{"open_path", site() + "/index.html"};
  EXPECT_EQ(app.launches(), (std::vector<Launch>{open, open}));
  // The page refers to its style sheet beside it.
  EXPECT_NE(page->find("./site.css"), std::string::npos);
}

TEST_F(ProductSite, FallsBackToTheCacheFolderWhenTheRuntimeFolderIsNotPrivate) {
  const std::string cache_site = cache / "mirvo-official-site";
  ::chmod(runtime.path().c_str(), 0777);
  EXPECT_EQ(mirvo::product_site_folder(), cache_site);
  env.set("XDG_RUNTIME_DIR", std::nullopt);
  EXPECT_EQ(mirvo::product_site_folder(), cache_site);
  // A relative path is treated like an unset variable, so the result doesn't depend on the working
  // directory.
  env.set("XDG_RUNTIME_DIR", "relative/run");
  EXPECT_EQ(mirvo::product_site_folder(), cache_site);

  // Missing parents of the cache folder are made, private.
  env.set("XDG_CACHE_HOME", cache / "deeper/cache");
  // XDG_RUNTIME_DIR is still the relative path, so this call really writes below the cache folder,
  // where two parent levels don't exist yet.
  ASSERT_EQ(mirvo::open_site_in_browser(app), json(nullptr));
  EXPECT_EQ(read_text(cache / "deeper/cache/mirvo-official-site/site.css"), *style);
  EXPECT_EQ(mode_of(cache / "deeper/cache"), 0700u);

  // With neither variable usable, the path is built from HOME with .cache added.
  env.set("XDG_CACHE_HOME", std::nullopt);
  env.set("HOME", cache.path().string());
  EXPECT_EQ(mirvo::product_site_folder(), cache / ".cache/mirvo-official-site");
}

TEST_F(ProductSite, PlantedLinksAreNotFollowed) {
  // The folder itself planted as a link to somewhere else.
  fs::create_directory_symlink(elsewhere.path(), site());
  auto result = mirvo::open_site_in_browser(app);
  ASSERT_FALSE(result.has_value());
  EXPECT_TRUE(result.error().starts_with("无法准备官网页面：")) << result.error();
  // Checking the link's target shows that the refusal came before any write went through it.
  EXPECT_TRUE(fs::is_empty(elsewhere.path()));
  EXPECT_TRUE(app.launches().empty());

  // Links in place of the files: replaced, their targets untouched.
  fs::remove(site());
  fs::create_directory(site());
  // Both links point to this one file, so writing through either of them would change its text.
  write_text(elsewhere / "victim", "keep me");
  fs::create_symlink(elsewhere / "victim", site() + "/index.html");
  fs::create_symlink(elsewhere / "victim", site() + "/site.css");
  ASSERT_EQ(mirvo::open_site_in_browser(app), json(nullptr));
  EXPECT_EQ(read_text(elsewhere / "victim"), "keep me");
  EXPECT_FALSE(fs::is_symlink(site() + "/index.html"));
  EXPECT_EQ(read_text(site() + "/index.html"), *page);
}

TEST_F(ProductSite, AFolderOpenToOthersIsClosedAndOneOfAnotherUserRefused) {
  fs::create_directory(site());
  ::chmod(site().c_str(), 0777);
  // A folder the user already owns is tightened and used, not rejected.
  ASSERT_EQ(mirvo::open_site_in_browser(app), json(nullptr));
  EXPECT_EQ(mode_of(site()), 0700u);

  if (::geteuid() == 0) {  // only root can hand a folder to another user
    ASSERT_EQ(::chown(site().c_str(), 65534, 65534), 0);
    // Root could write into this folder regardless of its mode, so the refusal must rest on who
    // owns it.
    auto result = mirvo::open_site_in_browser(app);
    ASSERT_FALSE(result.has_value());
    EXPECT_TRUE(result.error().starts_with("无法准备官网页面：")) << result.error();
  }
}

// The stages fail in the order they run: folder, page, style sheet, browser. Each obstacle is
// removed before the next is set up, since an earlier failure would hide the later one. System
// errors are matched by prefix only; the injected launcher error is matched in full.
TEST_F(ProductSite, FailuresAndTheirTexts) {
  // The folder cannot be made: its parent is a file.
  env.set("XDG_RUNTIME_DIR", std::nullopt);
  write_text(cache / "file", "x");
  env.set("XDG_CACHE_HOME", cache / "file");
  auto unprepared = mirvo::open_site_in_browser(app);
  ASSERT_FALSE(unprepared.has_value());
  EXPECT_TRUE(unprepared.error().starts_with("无法准备官网页面：")) << unprepared.error();

  // The page cannot be written: a folder stands where index.html goes.
  env.set("XDG_RUNTIME_DIR", runtime.path().string());
  fs::create_directories(site() + "/index.html");
  auto unwritten = mirvo::open_site_in_browser(app);
  ASSERT_FALSE(unwritten.has_value());
  EXPECT_TRUE(unwritten.error().starts_with("无法写入官网页面：")) << unwritten.error();
  fs::remove(site() + "/index.html");

  fs::create_directories(site() + "/site.css");
  auto unstyled = mirvo::open_site_in_browser(app);
  ASSERT_FALSE(unstyled.has_value());
  EXPECT_TRUE(unstyled.error().starts_with("无法写入官网样式：")) << unstyled.error();
  EXPECT_EQ(read_text(site() + "/index.html"), *page);  // written files stay
  fs::remove(site() + "/site.css");
  // Covers all three failures above: the browser is not started unless both files were written.
  EXPECT_TRUE(app.launches().empty());

  app.fail("launcher.open_path", "no browser");
  auto unopened = mirvo::open_site_in_browser(app);
  ASSERT_FALSE(unopened.has_value());
  EXPECT_EQ(unopened.error(), "无法在浏览器中打开官网：no browser");
  EXPECT_EQ(read_text(site() + "/site.css"), *style);
}

}  // namespace
