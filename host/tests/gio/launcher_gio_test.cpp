// The real GIO launcher: which files the desktop would open by running a
// program (shared-mime-info's content types), and open_target with it, where
// a refused target must leave no trace of anything having run.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "fake/fake_app.h"
#include "framework/gtk_internal.h"
#include "outbound.h"
#include "scratch_folder.h"

namespace {

using mirvo::fake::FakeApp;
using mirvo::testing::ScratchFolder;
using mirvo::testing::write_text;
namespace fs = std::filesystem;

std::unique_ptr<mirvo::fw::Launcher> real_launcher() {
  return mirvo::fw::gtk::make_launcher(mirvo::fw::AppConfig{});
}

TEST(GioLauncher, OpensAsProgramByContentType) {
  ScratchFolder dir;
  struct Case {
    std::string name, contents;
    bool program;
  };
  const std::vector<Case> cases = {
      {"tool.jar", "PK\x03\x04", true},
      {"Game.AppImage",
       "\x7F"
       "ELF\x02\x01\x01",
       true},
      {"setup.exe", "MZ\x90", true},
      {"setup.msi", "\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1", true},
      {"entry.desktop", "[Desktop Entry]\nType=Application\nExec=true\n", true},
      {"run.sh", "#!/bin/sh\necho hi\n", true},
      {"libx.so",
       "\x7F"
       "ELF\x02\x01\x01",
       true},
      {"no-name",
       std::string("\x7F"
                   "ELF\x02\x01\x01\x00\x00\x00\x00\x00\x00\x00\x00\x00\x02\x00",
                   18),
       true},
      {"notes.txt", "hello\n", false},
      {"paper.pdf", "%PDF-1.4\n", false},
      {"photo.png", "\x89PNG\r\n\x1A\n", false},
      {"page.html", "<!doctype html><p>x</p>", false},
  };
  auto launcher = real_launcher();
  for (const Case& c : cases) {
    write_text(dir / c.name, c.contents, 0644);
    EXPECT_EQ(launcher->opens_as_program(dir / c.name), c.program) << c.name;
  }
}

// Waits for a file a started program makes, with a generous limit.
bool appears(const std::string& path) {
  for (int i = 0; i < 200; ++i) {
    if (fs::exists(path)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

TEST(GioLauncher, RefusedTargetsRunNothing) {
  ScratchFolder dir;
  const std::string marker = dir / "marker";
  const std::string entry =
      "[Desktop Entry]\nType=Application\nName=Touch\nExec=/usr/bin/touch " + marker + "\n";
  write_text(dir / "plain.desktop", entry, 0644);
  write_text(dir / "run-me", "#!/bin/sh\n/usr/bin/touch " + marker + "\n", 0755);
  write_text(dir / "tool.jar", "PK\x03\x04", 0644);

  FakeApp app;
  app.use_launcher(real_launcher());
  for (const auto& [name, kind] :
       std::vector<std::pair<std::string, std::string>>{{"plain.desktop", "url"},
                                                        {"run-me", "url"},
                                                        {"tool.jar", "url"},
                                                        {"plain.desktop", "app"}}) {
    auto result = mirvo::open_target(app, dir / name, kind);
    ASSERT_FALSE(result.has_value()) << name << " / " << kind;
    EXPECT_TRUE(result.error().starts_with("无法启动应用：")) << result.error();
  }
  std::this_thread::sleep_for(
      std::chrono::milliseconds(300));  // time for a wrongly started program
  EXPECT_FALSE(fs::exists(marker));

  // The same entry marked executable starts.
  ::chmod((dir / "plain.desktop").c_str(), 0755);
  auto started = mirvo::open_target(app, dir / "plain.desktop", "app");
  ASSERT_TRUE(started.has_value()) << started.error();
  EXPECT_TRUE(appears(marker));
}

}  // namespace
