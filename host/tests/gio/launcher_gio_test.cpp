// The real GIO launcher: which files the desktop would open by running a
// program (shared-mime-info's content types), and open_target with it, where
// a refused target must leave no trace of anything having run.
//
// The whole test program runs with HOME and the XDG folders in a scratch
// folder (the system's data folders stay, for the type database): there a
// PDF viewer of our own copies each file it is given to a known place, so a
// document that opens is seen arriving there, and Flatpak's and Nix's
// application folders are laid out as they install apps.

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
using mirvo::testing::read_text;
using mirvo::testing::ScratchFolder;
using mirvo::testing::write_text;
namespace fs = std::filesystem;

const std::string kRefusedProgram =
    "无法启动应用：网站入口只打开网址和文档，这个文件会被当作程序运行";

// The private desktop, set up before GIO reads any of it.
class PrivateDesktop : public ::testing::Environment {
 public:
  void SetUp() override {
    const std::string data = root / "home/.local/share", config = root / "home/.config";
    fs::create_directories(data + "/applications");
    fs::create_directories(config);
    fs::create_directories(root / "etc-xdg");
    fs::create_directories(root / "flatpak/exports/share/applications");
    // The viewer: copies the file it opens to `opened`.
    write_text(data + "/applications/mirvo-test-viewer.desktop",
               "[Desktop Entry]\nType=Application\nName=Viewer\nMimeType=application/pdf;\n"
               "Exec=/bin/cp %f " +
                   opened() + "\n");
    write_text(config + "/mimeapps.list",
               "[Default Applications]\napplication/pdf=mirvo-test-viewer.desktop\n");
    ::setenv("HOME", (root / "home").c_str(), 1);
    ::setenv("XDG_DATA_HOME", data.c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", config.c_str(), 1);
    ::setenv("XDG_CONFIG_DIRS", (root / "etc-xdg").c_str(), 1);
    const std::string dirs = root / "flatpak/exports/share:" + root / "home/.nix-profile/share:" +
                             "/usr/local/share:/usr/share";
    ::setenv("XDG_DATA_DIRS", dirs.c_str(), 1);
  }

  static std::string opened() { return root / "opened"; }
  static inline ScratchFolder root;
};

const auto* const kDesktop = ::testing::AddGlobalTestEnvironment(new PrivateDesktop);

std::unique_ptr<mirvo::fw::Launcher> real_launcher() {
  return mirvo::fw::gtk::make_launcher(mirvo::fw::AppConfig{});
}

// A small well-formed PDF: one empty page.
std::string minimal_pdf() {
  const std::vector<std::string> objects = {
      "<< /Type /Catalog /Pages 2 0 R >>",
      "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
      "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 200 200] >>",
  };
  std::string pdf = "%PDF-1.4\n";
  std::vector<size_t> offsets;
  for (size_t i = 0; i < objects.size(); ++i) {
    offsets.push_back(pdf.size());
    pdf += std::to_string(i + 1) + " 0 obj\n" + objects[i] + "\nendobj\n";
  }
  const size_t xref = pdf.size();
  pdf += "xref\n0 " + std::to_string(objects.size() + 1) + "\n0000000000 65535 f \n";
  for (size_t offset : offsets) {
    std::string number = std::to_string(offset);
    pdf += std::string(10 - number.size(), '0') + number + " 00000 n \n";
  }
  pdf += "trailer\n<< /Size " + std::to_string(objects.size() + 1) +
         " /Root 1 0 R >>\nstartxref\n" + std::to_string(xref) + "\n%%EOF\n";
  return pdf;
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
      {"site.url", "[InternetShortcut]\nURL=file:///usr/bin/true\n", true},
      {"tweak.reg", "REGEDIT4\n", true},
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

TEST(GioLauncher, ProgramTypesByNameAndByContent) {
  struct TypeCase {
    const char* type;
    bool program;
  };
  for (const TypeCase& c : std::vector<TypeCase>{
           {"application/x-mswinurl", true},
           {"application/x-wine-extension-hta", true},
           {"application/x-wine-extension-msp", true},
           {"application/x-ms-dos-executable", true},
           {"application/x-shellscript", true},
           {"application/x-desktop", true},
           {"application/x-executable", true},
           {"application/pdf", false},
           {"text/plain", false},
           {"image/png", false},
           {"application/x-wine", false},  // only the prefix of a Wine type counts
       })
    EXPECT_EQ(mirvo::fw::gtk::type_runs_programs(c.type), c.program) << c.type;

  struct HeadCase {
    std::string head;
    bool program;
  };
  auto launcher = real_launcher();
  for (const HeadCase& c : std::vector<HeadCase>{
           {"MZ\x90", true},
           {"[Desktop Entry]\nType=Application\n", true},
           {"#!/bin/sh\n", true},
           {"%PDF-1.4\n", false},
           {"hello, world\n", false},
           {"\x89PNG\r\n\x1A\n", false},
       })
    EXPECT_EQ(launcher->holds_program(c.head), c.program) << c.head;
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

// Flatpak exports every app as a link (0644) from its application folder
// into the app's own folder; a Nix profile links its entries into the store.
// Both start, as the desktop's menus start them.
TEST(GioLauncher, LinkedEntriesInApplicationFoldersStart) {
  const ScratchFolder& root = PrivateDesktop::root;
  auto entry = [](const std::string& marker) {
    return "[Desktop Entry]\nType=Application\nName=Touch\nExec=/usr/bin/touch " + marker + "\n";
  };
  const std::string app = root / "flatpak/app/org.example.Touch";
  const std::string export_dir = app + "/x86_64/stable/0a1b2c/export/share/applications";
  fs::create_directories(export_dir);
  fs::create_directory_symlink("x86_64/stable", app + "/current");
  fs::create_directory_symlink("0a1b2c", app + "/x86_64/stable/active");
  write_text(export_dir + "/org.example.Touch.desktop", entry(root / "flatpak-ran"), 0644);
  const std::string exported =
      root / "flatpak/exports/share/applications/org.example.Touch.desktop";
  fs::create_symlink(
      "../../../app/org.example.Touch/current/active/export/share/applications/"
      "org.example.Touch.desktop",
      exported);

  const std::string store = root / "nix/store";
  fs::create_directories(store + "/1-touch/share/applications");
  fs::create_directories(store + "/2-user-environment/share/applications");
  write_text(store + "/1-touch/share/applications/touch.desktop", entry(root / "nix-ran"), 0444);
  fs::create_symlink(store + "/1-touch/share/applications/touch.desktop",
                     store + "/2-user-environment/share/applications/touch.desktop");
  fs::create_directory_symlink(store + "/2-user-environment", root / "home/.nix-profile");

  FakeApp app_host;
  app_host.use_launcher(real_launcher());
  for (const std::string& target :
       {exported, root / "home/.nix-profile/share/applications/touch.desktop"}) {
    auto started = mirvo::open_target(app_host, target, "app");
    EXPECT_TRUE(started.has_value()) << target << ": " << started.error();
  }
  EXPECT_TRUE(appears(root / "flatpak-ran"));
  EXPECT_TRUE(appears(root / "nix-ran"));
}

// The real launcher, with the link `link` pointed at `other` just before it
// starts a desktop entry: what someone could do between open_target's check
// and the start.
class LinkSwappingLauncher final : public mirvo::fw::Launcher {
 public:
  LinkSwappingLauncher(std::string link, std::string other)
      : link_(std::move(link)), other_(std::move(other)) {}
  mirvo::Status open_uri(const std::string& uri) override { return real_->open_uri(uri); }
  mirvo::Status open_path(const std::string& path) override { return real_->open_path(path); }
  mirvo::Status spawn_program(const std::string& path) override {
    return real_->spawn_program(path);
  }
  mirvo::Status launch_desktop_file(const std::string& path) override {
    fs::remove(link_);
    fs::create_symlink(other_, link_);
    return real_->launch_desktop_file(path);
  }
  bool opens_as_program(const std::string& path) override { return real_->opens_as_program(path); }
  bool holds_program(std::string_view head) override { return real_->holds_program(head); }

 private:
  std::string link_, other_;
  std::unique_ptr<mirvo::fw::Launcher> real_ = real_launcher();
};

// An executable entry outside the application folders, given as a link,
// starts from the file the link resolves to (GIO tells the program which
// entry it started it from): a link swapped after the check changes nothing.
TEST(GioLauncher, AnExecutableEntryGivenAsALinkStartsFromTheResolvedFile) {
  ScratchFolder dir;
  fs::create_directories(dir / "apps");
  fs::create_directories(dir / "shortcuts");
  // Records the entry GIO started it from.
  write_text(dir / "record", "#!/bin/sh\nprintf '%s' \"$GIO_LAUNCHED_DESKTOP_FILE\" > \"$1\"\n",
             0755);
  auto entry = [&](const std::string& marker) {
    return "[Desktop Entry]\nType=Application\nName=Record\nExec=" + dir / "record" + " " + marker +
           "\n";
  };
  const std::string real = dir / "apps/tool.desktop", other = dir / "apps/other.desktop";
  write_text(real, entry(dir / "ran"), 0755);
  write_text(other, entry(dir / "other-ran"), 0755);
  const std::string link = dir / "shortcuts/tool.desktop";
  fs::create_symlink("../apps/tool.desktop", link);

  FakeApp app;
  app.use_launcher(std::make_unique<LinkSwappingLauncher>(link, other));
  auto started = mirvo::open_target(app, link, "app");
  ASSERT_TRUE(started.has_value()) << started.error();
  ASSERT_TRUE(appears(dir / "ran"));
  for (int i = 0; i < 200 && read_text(dir / "ran").empty(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(read_text(dir / "ran"), real);
  std::this_thread::sleep_for(
      std::chrono::milliseconds(300));  // time for a wrongly started program
  EXPECT_FALSE(fs::exists(dir / "other-ran")) << "the swapped link started";
}

// A drive that marks every file executable: a real PDF opens in its viewer
// for either kind of entry; a program or a script under a document's name is
// refused as a website entry, and so is an internet shortcut.
TEST(GioLauncher, DocumentsWithExecuteBitsOpenAndDisguisedProgramsDoNot) {
  ScratchFolder drive;
  const std::string paper = drive / "Paper.pdf", pdf = minimal_pdf();
  write_text(paper, pdf, 0755);
  const std::string marker = drive / "ran";
  write_text(drive / "script.pdf", "#!/bin/sh\n/usr/bin/touch " + marker + "\n", 0755);
  fs::copy_file("/bin/true", drive / "true.pdf");
  ::chmod((drive / "true.pdf").c_str(), 0755);
  write_text(drive / "site.url", "[InternetShortcut]\nURL=file://" + marker + "\n", 0644);
  write_text(drive / "marked.url", "[InternetShortcut]\nURL=file://" + marker + "\n", 0755);

  FakeApp app;
  app.use_launcher(real_launcher());
  for (const std::string name : {"script.pdf", "true.pdf", "site.url", "marked.url"}) {
    auto refused = mirvo::open_target(app, drive / name, "url");
    ASSERT_FALSE(refused.has_value()) << name;
    EXPECT_EQ(refused.error(), kRefusedProgram) << name;
  }
  for (const std::string kind : {"url", "app"}) {
    fs::remove(PrivateDesktop::opened());
    auto result = mirvo::open_target(app, paper, kind);
    ASSERT_TRUE(result.has_value()) << kind << ": " << result.error();
    ASSERT_TRUE(appears(PrivateDesktop::opened())) << kind;
    // The viewer may still be writing its copy.
    for (int i = 0; i < 200 && read_text(PrivateDesktop::opened()) != pdf; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(read_text(PrivateDesktop::opened()), pdf) << kind;
  }
  EXPECT_FALSE(fs::exists(marker)) << "the disguised script ran";

  // As an application entry the real program under a document's name runs.
  auto program = mirvo::open_target(app, drive / "script.pdf", "app");
  ASSERT_TRUE(program.has_value()) << program.error();
  EXPECT_TRUE(appears(marker));
}

// The launcher's own failure texts are the program's sentences.
TEST(GioLauncher, FailedStartsSayWhyInTheProgramsWords) {
  ScratchFolder dir;
  write_text(dir / "broken.desktop", "[Desktop Entry]\nType=Application\nName=Broken\n", 0755);
  write_text(dir / "gone.desktop",
             "[Desktop Entry]\nType=Application\nName=Gone\nExec=" + dir / "no-such-program" + "\n",
             0755);
  write_text(dir / "Tool.exe", "echo hi\n", 0755);
  write_text(dir / "data.mirvo-unknown", std::string("\x00\x01\x02\x03", 4), 0644);
  struct Case {
    std::string target, kind, error;
  };
  const std::string unusable =
      "无法启动应用：这个 .desktop 文件不是可用的应用入口，或者它要运行的程序没有安装";
  const std::vector<Case> cases = {
      {dir / "broken.desktop", "app", unusable},  // no command line
      {dir / "gone.desktop", "app", unusable},    // its program is not installed
      {dir / "Tool.exe", "app", "无法启动应用：这个文件不是这台电脑能直接运行的程序"},
      {dir / "data.mirvo-unknown", "url", "无法打开路径：这台电脑上没有能打开它的应用"},
  };
  FakeApp app;
  app.use_launcher(real_launcher());
  for (const Case& c : cases) {
    auto result = mirvo::open_target(app, c.target, c.kind);
    ASSERT_FALSE(result.has_value()) << c.target;
    EXPECT_EQ(result.error(), c.error) << c.target;
  }
}

}  // namespace
