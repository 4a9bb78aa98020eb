// open_target's branches with a recording launcher, the text helpers, and
// http_get_json against a real HTTP server on 127.0.0.1.

#include "outbound.h"

#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "fake/fake_app.h"
#include "http_client.h"
#include "scoped_env.h"
#include "scratch_folder.h"
#include "text.h"

namespace {

using mirvo::json;
using mirvo::fake::FakeApp;
using mirvo::fake::Launch;
using mirvo::testing::ScopedEnv;
using mirvo::testing::ScratchFolder;
using mirvo::testing::write_text;
namespace fs = std::filesystem;

const std::string kFffd = "\xEF\xBF\xBD";

std::string repeat(const std::string& piece, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += piece;
  return out;
}

// ---- Text helpers ---------------------------------------------------------------

TEST(TextHelpers, CleanTarget) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"  \"C:\\Apps\\Tool.EXE\"  ", "C:\\Apps\\Tool.EXE"},
      {"\"\"\" x \"\"", "x"},                  // quotes, then blanks inside them
      {"\u3000\"/opt/a b\"\t\n", "/opt/a b"},  // ideographic space is white space
      {"\" \"", ""},
      {"a\"b", "a\"b"},  // inner quotes stay
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(mirvo::clean_target(in), out) << in;
}

TEST(TextHelpers, LossyDecodingReplacesEachBadSubpartOnce) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"plain 中文", "plain 中文"},
      {"a\xFF"
       "b",
       "a" + kFffd + "b"},
      {"\xE4\xB8", kFffd},  // truncated 3-byte sequence: one
      {"\xE4\xB8z", kFffd + "z"},
      {"\xED\xA0\x80", kFffd + kFffd + kFffd},              // surrogate: three
      {"\xC0\xAF", kFffd + kFffd},                          // overlong
      {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},             // 4-byte emoji kept
      {"\xF4\x90\x80\x80", kFffd + kFffd + kFffd + kFffd},  // above U+10FFFF
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(mirvo::utf8_lossy(in), out);
}

TEST(TextHelpers, PrefixCountsCharactersAndTrimIsUnicode) {
  EXPECT_EQ(mirvo::utf8_prefix_chars("ab中文x", 3), "ab中");
  EXPECT_EQ(mirvo::utf8_prefix_chars("ab", 5), "ab");
  EXPECT_EQ(mirvo::utf8_prefix_chars("😀😀", 1), "😀");
  EXPECT_EQ(mirvo::trim_unicode_space("\u00A0\u2003 a b \u3000\n"), "a b");
  EXPECT_EQ(mirvo::trim_unicode_space("\u2003"), "");
  EXPECT_EQ(mirvo::trim_unicode_space("x\xFF "), "x\xFF");
}

// ---- open_target -----------------------------------------------------------------

const std::string kElfHead(
    "\x7F"
    "ELF\x02\x01\x01\x00",
    8);

class OpenTarget : public ::testing::Test {
 protected:
  void SetUp() override {
    write_text(dir / "Tool.EXE", "MZ", 0755);
    write_text(dir / "notes.txt", "hello", 0644);
    write_text(dir / "run-me", "#!/bin/sh\n", 0755);
    write_text(dir / "editor.desktop", "[Desktop Entry]\n", 0755);  // executable bit as usual
    // Files as a FAT, exFAT or NTFS drive or an SMB share shows them.
    write_text(dir / "drive-paper.pdf", "%PDF-1.4\n", 0755);
    write_text(dir / "drive-notes.txt", "echo hi\n", 0755);
    write_text(dir / "compiled.pdf", kElfHead, 0755);
  }
  ScratchFolder dir;
  FakeApp app;
};

const std::string kRefusedProgram =
    "无法启动应用：网站入口只打开网址和文档，这个文件会被当作程序运行";
const std::string kUntrustedEntry =
    "无法启动应用：这个 .desktop 文件不在应用目录里，也没有可执行权限";

TEST_F(OpenTarget, BranchTable) {
  struct Case {
    std::string target, kind;
    std::vector<Launch> launches;  // what the launcher was asked for
    std::string error;             // empty: resolves with null
  };
  const std::string tool = dir / "Tool.EXE", notes = dir / "notes.txt", run = dir / "run-me";
  const std::vector<Case> cases = {
      // A quoted program in upper case: recognised and started with its case.
      {"  \" " + tool + " \"  ", "app", {{"spawn_program", tool}}, ""},
      // Web addresses by their prefix in any case, whatever the kind.
      {"HTTPS://Example.com/A", "app", {{"open_uri", "HTTPS://Example.com/A"}}, ""},
      {"http://x", "url", {{"open_uri", "http://x"}}, ""},
      // "url" with a local path shows a document and never runs a program.
      {notes, "url", {{"open_path", notes}}, ""},
      {run, "url", {}, kRefusedProgram},
      {tool, "url", {}, kRefusedProgram},
      // The kind compares exactly: "URL" is not "url".
      {tool, "URL", {{"spawn_program", tool}}, ""},
      {run, "app", {{"spawn_program", run}}, ""},
      {notes, "app", {{"open_path", notes}}, ""},
      {dir / "editor.desktop", "app", {{"launch_desktop_file", dir / "editor.desktop"}}, ""},
      {dir / "missing.exe", "app", {}, "找不到应用：" + dir / "missing.exe"},
      {dir / "missing.desktop", "app", {}, "找不到应用：" + dir / "missing.desktop"},
      // Executable files: the kernel's own programs start, anything else
      // opens with its type's application (a drive that marks every file
      // executable).
      {dir / "drive-paper.pdf", "app", {{"open_path", dir / "drive-paper.pdf"}}, ""},
      {dir / "drive-notes.txt", "app", {{"open_path", dir / "drive-notes.txt"}}, ""},
      {dir / "compiled.pdf", "app", {{"spawn_program", dir / "compiled.pdf"}}, ""},
      {dir / "not-there", "app", {{"open_path", dir / "not-there"}}, ""},
      // A target that looks like an option is handed on as a path.
      {"-rf", "app", {{"open_path", "./-rf"}}, ""},
      {"--help", "url", {{"open_path", "./--help"}}, ""},
      // Windows-only places get a clear answer and start nothing.
      {"C:\\Users\\me\\Desktop\\QQ.lnk",
       "app",
       {},
       "无法打开路径：Windows 快捷方式（.lnk）在这台电脑上无法打开"},
      {"x.LN\u212A", "app", {}, "无法打开路径：Windows 快捷方式（.lnk）在这台电脑上无法打开"},
      {"Shell:Startup", "app", {}, "无法打开路径：shell: 位置只在 Windows 上可用"},
      {"  \"\"  ", "app", {}, "目标为空"},
      {"", "url", {}, "目标为空"},
  };
  for (const Case& c : cases) {
    FakeApp fresh;
    fresh.mark_program_content("MZ");  // a Windows program, as the desktop tells by content
    auto result = mirvo::open_target(fresh, c.target, c.kind);
    EXPECT_EQ(fresh.launches(), c.launches) << c.target << " / " << c.kind;
    if (c.error.empty()) {
      ASSERT_TRUE(result.has_value()) << c.target << ": " << result.error();
      EXPECT_EQ(*result, json(nullptr));
    } else {
      ASSERT_FALSE(result.has_value()) << c.target;
      EXPECT_EQ(result.error(), c.error);
    }
  }
}

TEST_F(OpenTarget, FailedStartsNameTheBranch) {
  struct Case {
    std::string op, target, expected;
  };
  const std::vector<Case> cases = {
      {"launcher.open_uri", "https://x", "无法打开链接：no handler"},
      {"launcher.spawn_program", dir / "Tool.EXE", "无法启动应用：no handler"},
      {"launcher.spawn_program", dir / "run-me", "无法启动应用：no handler"},
      {"launcher.launch_desktop_file", dir / "editor.desktop", "无法启动应用：no handler"},
      {"launcher.open_path", dir / "notes.txt", "无法打开路径：no handler"},
      {"launcher.open_path", dir / "gone", "无法打开目标：no handler"},
  };
  for (const Case& c : cases) {
    FakeApp fresh;
    fresh.fail(c.op, "no handler");
    auto result = mirvo::open_target(fresh, c.target, "app");
    ASSERT_FALSE(result.has_value()) << c.target;
    EXPECT_EQ(result.error(), c.expected);
  }
}

// A web entry holding a local path opens documents and folders only. The
// recording launcher says which types run a program (GIO's answer for real
// files is tested in launcher_gio_test).
TEST_F(OpenTarget, WebEntriesNeverRunAFile) {
  write_text(dir / "tool.jar", "PK\x03\x04", 0644);
  write_text(dir / "Game.AppImage",
             "\x7F"
             "ELF",
             0644);
  write_text(dir / "setup.exe", "MZ", 0644);
  write_text(dir / "plain.desktop", "[Desktop Entry]\n", 0644);
  write_text(dir / "paper.pdf", "%PDF-1.4\n", 0644);
  // Execute bits say nothing by themselves (FAT, exFAT, NTFS, SMB give every
  // file one): such a file is judged by its first bytes as well.
  write_text(dir / "marked.txt", "hello", 0744);
  write_text(dir / "script.pdf", "#!/bin/sh\necho hi\n", 0755);
  write_text(dir / "elf.pdf", kElfHead, 0755);
  write_text(dir / "entry.pdf", "# made by hand\n\n  [Desktop Entry]\nExec=x\n", 0755);
  write_text(dir / "windows.pdf", "MZ\x90", 0755);
  write_text(dir / "unmarked-elf.pdf", kElfHead, 0644);  // the PDF viewer opens it
  fs::create_symlink(dir / "tool.jar", dir / "harmless.txt");
  fs::create_symlink(dir / "plain.desktop", dir / "entry-link.txt");
  fs::create_directory(dir / "folder");
  // What the desktop says of their content types.
  const std::vector<std::string> program_types = {"tool.jar", "Game.AppImage", "setup.exe"};
  struct Case {
    std::string name;
    bool opens;
  };
  const std::vector<Case> cases = {
      {"tool.jar", false},       {"Game.AppImage", false}, {"setup.exe", false},
      {"run-me", false},         {"plain.desktop", false}, {"script.pdf", false},
      {"elf.pdf", false},        {"entry.pdf", false},     {"windows.pdf", false},
      {"harmless.txt", false},    // links to the archive
      {"entry-link.txt", false},  // links to a desktop entry
      {"notes.txt", true},       {"paper.pdf", true},      {"drive-paper.pdf", true},
      {"drive-notes.txt", true}, {"marked.txt", true},     {"unmarked-elf.pdf", true},
      {"folder", true},          {"not-there.jar", true},
  };
  for (const Case& c : cases) {
    FakeApp fresh;
    for (const std::string& name : program_types) fresh.mark_program_type(dir / name);
    fresh.mark_program_content("MZ");  // what the desktop guesses from the data
    const std::string path = dir / c.name;
    auto result = mirvo::open_target(fresh, path, "url");
    if (c.opens) {
      EXPECT_EQ(fresh.launches(), (std::vector<Launch>{{"open_path", path}})) << c.name;
    } else {
      EXPECT_TRUE(fresh.launches().empty()) << c.name;
      ASSERT_FALSE(result.has_value()) << c.name;
      EXPECT_EQ(result.error(), kRefusedProgram);
    }
  }
}

TEST_F(OpenTarget, ADesktopEntryOutsideTheApplicationFoldersNeedsTheExecuteBit) {
  const std::string plain = dir / "plain.desktop", marked = dir / "marked.desktop";
  write_text(plain, "[Desktop Entry]\n", 0644);
  write_text(marked, "[Desktop Entry]\n", 0700);
  FakeApp app;
  auto refused = mirvo::open_target(app, plain, "app");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), kUntrustedEntry);
  EXPECT_TRUE(app.launches().empty());
  ASSERT_TRUE(mirvo::open_target(app, marked, "app").has_value());
  EXPECT_EQ(app.launches(), (std::vector<Launch>{{"launch_desktop_file", marked}}));
}

// Entries found in an application folder as links into an app's own folder
// (Flatpak's exports, a Nix profile) start; so does a link elsewhere that
// points into an application folder. Each starts from the place that made it
// trusted, so no link can be swapped in between.
TEST_F(OpenTarget, DesktopEntriesInApplicationFoldersStartThroughLinks) {
  const std::string entry = "[Desktop Entry]\nType=Application\nExec=true\n";
  // Flatpak: exports/share/applications/<id>.desktop -> app/<id>/current/active/export/...
  const std::string exports = dir / "flatpak/exports/share/applications";
  const std::string deployed =
      dir / "flatpak/app/org.example.App/x86_64/stable/abc/export/share/applications";
  fs::create_directories(exports);
  fs::create_directories(deployed);
  fs::create_directory_symlink("x86_64/stable", dir / "flatpak/app/org.example.App/current");
  fs::create_directory_symlink("abc", dir / "flatpak/app/org.example.App/x86_64/stable/active");
  write_text(deployed + "/org.example.App.desktop", entry, 0644);
  fs::create_symlink(
      "../../../app/org.example.App/current/active/export/share/applications/"
      "org.example.App.desktop",
      exports + "/org.example.App.desktop");
  // Nix: ~/.nix-profile -> a profile -> a store path, whose entries link to
  // other store paths.
  const std::string store = dir / "nix/store";
  fs::create_directories(store + "/aaa-user-environment/share/applications");
  fs::create_directories(store + "/bbb-editor/share/applications");
  write_text(store + "/bbb-editor/share/applications/editor.desktop", entry, 0444);
  fs::create_symlink(store + "/bbb-editor/share/applications/editor.desktop",
                     store + "/aaa-user-environment/share/applications/editor.desktop");
  fs::create_directories(dir / "home");
  fs::create_directory_symlink(store + "/aaa-user-environment", dir / "home/.nix-profile");
  // The user's own folder, a link from elsewhere into it, a linked folder,
  // an entry outside, and an application folder anyone may write to.
  const std::string own = dir / "home/.local/share/applications";
  fs::create_directories(own);
  write_text(own + "/mine.desktop", entry, 0644);
  fs::create_directories(dir / "elsewhere");
  fs::create_symlink(own + "/mine.desktop", dir / "elsewhere/to-mine.desktop");
  fs::create_directory_symlink(own, dir / "elsewhere/apps");
  write_text(dir / "elsewhere/loose.desktop", entry, 0644);
  fs::create_symlink(dir / "elsewhere/loose.desktop", own + "/to-loose.desktop");
  fs::create_directories(dir / "shared/applications");
  ::chmod((dir / "shared/applications").c_str(), 01777);
  write_text(dir / "shared/applications/planted.desktop", entry, 0644);
  fs::create_directory_symlink(dir / "shared/applications", dir / "elsewhere/planted-dir");

  ScopedEnv env;
  env.set("HOME", dir / "home");
  env.set("XDG_DATA_HOME", dir / "home/.local/share");
  env.set("XDG_DATA_DIRS", dir / "flatpak/exports/share:" + dir / "home/.nix-profile/share:" +
                               dir / "shared:/usr/share");
  struct Case {
    std::string target;
    std::string started;  // empty: refused
  };
  const std::vector<Case> cases = {
      {exports + "/org.example.App.desktop", exports + "/org.example.App.desktop"},
      {dir / "home/.nix-profile/share/applications/editor.desktop",
       store + "/aaa-user-environment/share/applications/editor.desktop"},
      {own + "/mine.desktop", own + "/mine.desktop"},
      {dir / "elsewhere/to-mine.desktop", own + "/mine.desktop"},  // by where it points
      {dir / "elsewhere/apps/mine.desktop", own + "/mine.desktop"},
      {own + "/to-loose.desktop", own + "/to-loose.desktop"},  // by where it is found
      {dir / "elsewhere/loose.desktop", ""},
      {dir / "shared/applications/planted.desktop", ""},
      {dir / "elsewhere/planted-dir/planted.desktop", ""},
  };
  for (const Case& c : cases) {
    FakeApp fresh;
    auto result = mirvo::open_target(fresh, c.target, "app");
    if (c.started.empty()) {
      ASSERT_FALSE(result.has_value()) << c.target;
      EXPECT_EQ(result.error(), kUntrustedEntry);
      EXPECT_TRUE(fresh.launches().empty()) << c.target;
    } else {
      ASSERT_TRUE(result.has_value()) << c.target << ": " << result.error();
      EXPECT_EQ(fresh.launches(), (std::vector<Launch>{{"launch_desktop_file", c.started}}))
          << c.target;
    }
  }
}

TEST(LaunchRules, WhatTheFirstBytesMakeAProgram) {
  struct Case {
    std::string head;
    bool native, program;
  };
  const std::vector<Case> cases = {
      {kElfHead, true, true},
      {"#!/bin/sh\n", true, true},
      {"#!", true, true},
      {"[Desktop Entry]\nExec=x\n", false, true},
      {"# comment\r\n\t[Desktop Entry]\n", false, true},
      {"[Desktop Action new]\nExec=x\n[Desktop Entry]\n", false, true},
      {"Name=[Desktop Entry]\n", false, false},  // not a group header
      {"%PDF-1.4\n", false, false},
      {" #!/bin/sh\n", false, false},  // the kernel wants "#!" first
      {"ELF", false, false},
      {"", false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(mirvo::runs_natively(c.head), c.native) << c.head;
    EXPECT_EQ(mirvo::head_is_program(c.head), c.program) << c.head;
  }
}

TEST(LaunchRules, DesktopEntryMayStart) {
  const std::vector<std::string> dirs = {"/home/me/.local/share/applications",
                                         "/usr/share/applications", "/opt/apps"};
  struct Case {
    std::string path;
    mode_t mode;
    bool starts;
  };
  const std::vector<Case> cases = {
      {"/usr/share/applications/firefox.desktop", 0644, true},
      {"/usr/share/applications/kde4/okular.desktop", 0644, true},  // a folder below
      {"/home/me/.local/share/applications/mine.desktop", 0600, true},
      {"/usr/share/applications-extra/x.desktop", 0644, false},  // a name that only begins alike
      {"/tmp/x.desktop", 0644, false},
      {"/home/me/Downloads/x.desktop", 0644, false},
      {"/home/me/Downloads/x.desktop", 0744, true},
      {"/home/me/Downloads/x.desktop", 0701, true},
      {"/opt/apps", 0644, false},  // the folder itself is no entry inside it
  };
  for (const Case& c : cases)
    EXPECT_EQ(mirvo::desktop_entry_may_start(c.path, c.mode, dirs), c.starts) << c.path;
}

TEST(LaunchRules, ApplicationFoldersFollowTheXdgVariables) {
  struct Case {
    const char *data_home, *data_dirs, *home;
    std::vector<std::string> dirs;
  };
  const std::vector<Case> cases = {
      {nullptr,
       nullptr,
       "/home/me",
       {"/home/me/.local/share/applications", "/usr/local/share/applications",
        "/usr/share/applications"}},
      {"/data/",
       "",
       "/home/me",
       {"/data/applications", "/usr/local/share/applications", "/usr/share/applications"}},
      // Relative entries are ignored; trailing slashes do not double.
      {"rel",
       "here:/opt/share/::/var/lib/flatpak/exports/share",
       "/home/me",
       {"/home/me/.local/share/applications", "/opt/share/applications",
        "/var/lib/flatpak/exports/share/applications"}},
      {nullptr, "/", nullptr, {"/applications"}},
  };
  for (const Case& c : cases)
    EXPECT_EQ(mirvo::application_dirs(c.data_home, c.data_dirs, c.home), c.dirs)
        << (c.data_dirs ? c.data_dirs : "(unset)");
}

// ---- http_get_json ------------------------------------------------------------

// A loopback port nothing listens on: bound once by us, then released.
int unused_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

class HttpGetJson : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    server_ = new httplib::Server();
    auto& s = *server_;
    auto reply = [](int status, std::string body) {
      return [status, body](const httplib::Request&, httplib::Response& res) {
        res.status = status;
        res.set_content(body, "application/json");
      };
    };
    s.Get("/empty-404", reply(404, ""));
    s.Get("/empty-200", reply(200, ""));
    s.Get("/null", reply(200, "null"));
    s.Get("/spaced", reply(201, " \n{\"b\": [1, 2.5, \"中\"], \"a\": true}\t\r\n"));
    s.Get("/trailing", reply(200, "{} x"));
    s.Get("/bom", reply(200, "\xEF\xBB\xBF{}"));
    s.Get("/bad-utf8", reply(200, "\"a\xFF\""));
    s.Get("/long-invalid", reply(200, repeat("a", 299) + "中文" + repeat("b", 50)));
    s.Get("/long-500", reply(500, repeat("é", 401)));
    s.Get("/bad-utf8-404", reply(404, "x\xE4\xB8"));
    s.Get("/deep-ok", reply(200, repeat("[", 100) + repeat("]", 100)));
    s.Get("/deep", reply(200, repeat("[", 100000) + repeat("]", 100000)));
    // Around the size cap: a JSON text of exactly the cap, one byte more,
    // and a mebibyte of small lists, well formed or not.
    const std::string at_cap = "\"" + repeat("a", mirvo::kHttpGetJsonMaxBytes - 2) + "\"";
    s.Get("/at-cap", reply(200, at_cap));
    s.Get("/past-cap", reply(200, at_cap + " "));
    const std::string lists = "[" + repeat("[],", (1 << 20) / 3) + "[]]";
    s.Get("/mib-lists", reply(200, lists));
    s.Get("/mib-broken", reply(200, lists.substr(0, lists.size() - 1)));
    s.Get("/headers", [](const httplib::Request& req, httplib::Response& res) {
      json seen = {{"accept", req.get_header_value("Accept")},
                   {"agent", req.get_header_value("User-Agent")}};
      res.set_content(seen.dump(), "application/json");
    });
    s.Get("/redirect", [](const httplib::Request&, httplib::Response& res) {
      res.set_redirect("/null");
      res.set_content("moved", "text/plain");
    });
    s.Get("/stall-head", [](const httplib::Request&, httplib::Response& res) {
      wait_for_release();
      res.set_content("{}", "application/json");
    });
    s.Get("/stall-body", [](const httplib::Request&, httplib::Response& res) {
      res.set_chunked_content_provider("application/json", [](size_t, httplib::DataSink& sink) {
        sink.write("[1,", 3);
        wait_for_release();
        sink.done();
        return true;
      });
    });
    // An answer that never ends: only the body limit stops the call.
    s.Get("/endless", [](const httplib::Request&, httplib::Response& res) {
      res.set_chunked_content_provider("application/json", [](size_t, httplib::DataSink& sink) {
        static const std::string chunk = "[" + repeat("0,", 4096);
        return sink.write(chunk.data(), chunk.size());
      });
    });
    // An error that sends a few words of its body, then nothing more.
    s.Get("/stall-500", [](const httplib::Request&, httplib::Response& res) {
      res.status = 500;
      res.set_chunked_content_provider("text/plain", [](size_t, httplib::DataSink& sink) {
        sink.write("服务出错", std::strlen("服务出错"));
        wait_for_release();
        sink.done();
        return true;
      });
    });
    // An error whose body never ends, its characters cut across chunks.
    s.Get("/endless-500", [](const httplib::Request&, httplib::Response& res) {
      res.status = 500;
      res.set_chunked_content_provider(
          "text/plain", [offset = std::size_t{0}](size_t, httplib::DataSink& sink) mutable {
            static const std::string period = repeat("错😀", 1000);
            std::string slice;
            for (std::size_t i = 0; i < 1001; ++i) slice += period[(offset + i) % period.size()];
            offset += slice.size();
            return sink.write(slice.data(), slice.size());
          });
    });
    port_ = s.bind_to_any_port("127.0.0.1");
    thread_ = new std::thread([] { server_->listen_after_bind(); });
    while (!server_->is_running()) std::this_thread::yield();
  }

  static void TearDownTestSuite() {
    release();
    server_->stop();
    thread_->join();
    delete thread_;
    delete server_;
  }

  // Stalling handlers hold their answer until the suite ends, so no handler
  // outlives the server.
  static void wait_for_release() {
    std::unique_lock lock(stall_mutex_);
    stall_cv_.wait_for(lock, std::chrono::seconds(60), [] { return released_; });
  }
  static void release() {
    std::lock_guard lock(stall_mutex_);
    released_ = true;
    stall_cv_.notify_all();
  }

  static std::string url(const std::string& path) {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }

  static inline httplib::Server* server_ = nullptr;
  static inline std::thread* thread_ = nullptr;
  static inline int port_ = 0;
  static inline std::mutex stall_mutex_;
  static inline std::condition_variable stall_cv_;
  static inline bool released_ = false;
};

TEST_F(HttpGetJson, AnswersAndTheirTexts) {
  struct Case {
    std::string path;
    std::optional<json> value;  // nullopt: an error is expected
    std::string error;
  };
  const std::vector<Case> cases = {
      {"/empty-404", std::nullopt, "HTTP 404: "},
      {"/empty-200", std::nullopt, "返回内容不是有效 JSON："},
      {"/null", json(nullptr), ""},
      {"/spaced", json{{"a", true}, {"b", {1, 2.5, "中"}}}, ""},
      {"/trailing", std::nullopt, "返回内容不是有效 JSON：{} x"},
      {"/bom", std::nullopt, "返回内容不是有效 JSON：\xEF\xBB\xBF{}"},
      {"/bad-utf8", json("a" + kFffd), ""},
      // Cut at 300 characters: the multi-byte 中 is the 300th and stays whole.
      {"/long-invalid", std::nullopt, "返回内容不是有效 JSON：" + repeat("a", 299) + "中"},
      {"/long-500", std::nullopt, "HTTP 500: " + repeat("é", 400)},
      {"/bad-utf8-404", std::nullopt, "HTTP 404: x" + kFffd},
      {"/redirect", std::nullopt, "HTTP 302: moved"},
      {"/deep-ok", json::parse(repeat("[", 100) + repeat("]", 100)), ""},
      {"/deep", std::nullopt, "返回内容不是有效 JSON：" + repeat("[", 300)},
  };
  for (const Case& c : cases) {
    auto result = mirvo::http_get_json(url(c.path));
    if (c.value) {
      ASSERT_TRUE(result.has_value()) << c.path << ": " << result.error();
      EXPECT_EQ(*result, *c.value) << c.path;
    } else {
      ASSERT_FALSE(result.has_value()) << c.path << ": " << result->dump();
      EXPECT_EQ(result.error(), c.error) << c.path;
    }
  }
}

TEST_F(HttpGetJson, SendsAcceptAndUserAgent) {
  auto result = mirvo::http_get_json("  " + url("/headers") + "\n");
  ASSERT_TRUE(result.has_value()) << result.error();
  EXPECT_EQ(*result, (json{{"accept", "application/json"}, {"agent", "Mirvo/0.9.2"}}));
}

TEST_F(HttpGetJson, RefusesOtherSchemesCaseSensitively) {
  for (std::string bad : {"Https://127.0.0.1/", "HTTP://x", "ftp://x/a.json", "file:///etc/passwd",
                          "127.0.0.1/x", ""}) {
    auto result = mirvo::http_get_json(bad);
    ASSERT_FALSE(result.has_value()) << bad;
    EXPECT_EQ(result.error(), "地址必须是 http 或 https。") << bad;
  }
}

TEST_F(HttpGetJson, SendingFailuresAreUnreachable) {
  const int closed_port = unused_port();
  for (std::string target :
       {std::string("http://"), "http://127.0.0.1:" + std::to_string(closed_port) + "/"}) {
    auto result = mirvo::http_get_json(target);
    ASSERT_FALSE(result.has_value()) << target;
    EXPECT_TRUE(result.error().starts_with("网络不可达：")) << result.error();
    EXPECT_GT(result.error().size(), std::string("网络不可达：").size()) << target;
  }
  EXPECT_NE(mirvo::http_get_json("http://").error().find("builder error"), std::string::npos);
}

TEST_F(HttpGetJson, TimeOutBeforeTheAnswerOrInsideTheBody) {
  using namespace std::chrono_literals;
  mirvo::http::detail::set_limits_for_tests(300ms);
  auto before = mirvo::http_get_json(url("/stall-head"));
  ASSERT_FALSE(before.has_value());
  EXPECT_TRUE(before.error().starts_with("网络不可达：")) << before.error();

  auto inside = mirvo::http_get_json(url("/stall-body"));
  mirvo::http::detail::set_limits_for_tests(0ms);
  ASSERT_FALSE(inside.has_value());
  EXPECT_TRUE(inside.error().starts_with("读取响应失败：")) << inside.error();
}

TEST_F(HttpGetJson, AnErrorBodyThatNeverEndsAnswersWithTheStatus) {
  // The call keeps its own 20 s: waiting for the body's end would show as a
  // read failure, not as the status.
  auto result = mirvo::http_get_json(url("/endless-500"));
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), "HTTP 500: " + repeat("错😀", 200));
}

TEST_F(HttpGetJson, AnErrorBodyThatStallsAnswersWithWhatCame) {
  // Again with the call's own 20 s: a wait for the body's end would be a read failure.
  auto result = mirvo::http_get_json(url("/stall-500"));
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), "HTTP 500: 服务出错");
}

TEST_F(HttpGetJson, AnswersPastTheSizeCapAreRefusedUnread) {
  ASSERT_EQ(mirvo::kHttpGetJsonMaxBytes, 256u << 10);
  auto at_cap = mirvo::http_get_json(url("/at-cap"));
  ASSERT_TRUE(at_cap.has_value()) << at_cap.error();
  EXPECT_EQ(at_cap->get_ref<const std::string&>().size(), mirvo::kHttpGetJsonMaxBytes - 2);
  // Well formed or not, a longer answer is refused by its size: it is never
  // parsed. An endless one shows that the transfer itself stops.
  for (const char* path : {"/past-cap", "/mib-lists", "/mib-broken", "/endless"}) {
    auto refused = mirvo::http_get_json(url(path));
    ASSERT_FALSE(refused.has_value()) << path;
    EXPECT_EQ(refused.error(), "返回内容太大") << path;
  }
}

}  // namespace
