// The Secret Service keyring against a real service: a private D-Bus session
// bus of this process, with an unlocked gnome-keyring on it ("with") or with
// nothing that can answer ("without": the bus has no service files, so
// nothing is started on demand either). One case per process, because GLib
// keeps the first session bus connection for the life of the process.
//
//   secret_service_test with     secret_service_test without

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "commands.h"
#include "fake/fake_app.h"
#include "framework/gtk_internal.h"
#include "scratch_folder.h"
#include "secrets.h"

extern char** environ;

using namespace mirvo;
using fake::FakeApp;

namespace {

bool g_with_service = true;
std::vector<pid_t> g_children;

// Starts argv with stdin from `input` (closed after writing) and stdout into
// a pipe whose read end is returned through out_fd (when not null).
pid_t start(const std::vector<std::string>& argv, const std::string& input, int* out_fd) {
  int in_pipe[2], out_pipe[2];
  if (::pipe(in_pipe) != 0 || ::pipe(out_pipe) != 0) return -1;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in_pipe[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
  posix_spawn_file_actions_addclose(&actions, in_pipe[1]);
  posix_spawn_file_actions_addclose(&actions, out_pipe[0]);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  ::close(in_pipe[0]);
  ::close(out_pipe[1]);
  if (!input.empty()) (void)!::write(in_pipe[1], input.data(), input.size());
  ::close(in_pipe[1]);
  if (out_fd)
    *out_fd = out_pipe[0];
  else
    ::close(out_pipe[0]);
  if (pid > 0) g_children.push_back(pid);
  return pid;
}

std::string read_line(int fd) {
  std::string line;
  char c;
  while (::read(fd, &c, 1) == 1 && c != '\n') line += c;
  return line;
}

class PrivateSession : public ::testing::Environment {
 public:
  void SetUp() override {
    folder_ = std::make_unique<mirvo::testing::ScratchFolder>();
    const auto& dir = folder_->path();
    for (const char* sub : {"home", "data", "runtime"})
      std::filesystem::create_directories(dir / sub);
    std::filesystem::permissions(dir / "runtime", std::filesystem::perms::owner_all);
    ::setenv("HOME", (dir / "home").c_str(), 1);
    ::setenv("XDG_DATA_HOME", (dir / "data").c_str(), 1);
    ::setenv("XDG_RUNTIME_DIR", (dir / "runtime").c_str(), 1);
    ::unsetenv("GNOME_KEYRING_CONTROL");

    std::string config = (dir / "bus.conf").string();
    std::ofstream(config) << "<busconfig><type>session</type>"
                             "<listen>unix:dir="
                          << dir.string()
                          << "</listen>"
                             "<auth>EXTERNAL</auth><policy context=\"default\">"
                             "<allow send_destination=\"*\" eavesdrop=\"true\"/>"
                             "<allow eavesdrop=\"true\"/><allow own=\"*\"/></policy></busconfig>";
    int out = -1;
    ASSERT_GT(start({"dbus-daemon", "--config-file=" + config, "--nofork", "--print-address=1"}, "",
                    &out),
              0);
    std::string address = read_line(out);
    ::close(out);
    ASSERT_FALSE(address.empty()) << "dbus-daemon gave no address";
    ::setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);

    if (g_with_service) {
      // --unlock reads the login keyring's password from stdin and makes the
      // keyring with it when there is none yet.
      ASSERT_GT(start({"gnome-keyring-daemon", "--foreground", "--unlock", "--components=secrets"},
                      "test-password", nullptr),
                0);
    }
  }

  void TearDown() override {
    for (pid_t pid : g_children) ::kill(pid, SIGTERM);
    for (pid_t pid : g_children) ::waitpid(pid, nullptr, 0);
    folder_.reset();
  }

 private:
  std::unique_ptr<mirvo::testing::ScratchFolder> folder_;
};

// Waits until the keyring answers (the daemon needs a moment to own its name).
bool keyring_answers(fw::Keyring& keyring) {
  for (int i = 0; i < 200; ++i) {
    if (keyring.lookup("settings.ai.apiKey")) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

}  // namespace

TEST(SecretService, StoresLooksUpAndRemovesThroughTheCommands) {
  if (!g_with_service) GTEST_SKIP() << "the case without a service runs in its own process";
  // The real keyring inside the fake application: the commands run as the
  // program runs them.
  FakeApp app;
  app.use_keyring(fw::gtk::make_keyring());
  ASSERT_TRUE(keyring_answers(app.keyring())) << "gnome-keyring did not answer";
  for (auto name : kSecretNames) {
    SCOPED_TRACE(name);
    std::string n(name);
    EXPECT_EQ(*secret_get(app, n), json(nullptr));
    ASSERT_TRUE(secret_set(app, n, "sk-密钥-" + n));
    EXPECT_EQ(*secret_get(app, n), json("sk-密钥-" + n));
  }
  ASSERT_TRUE(secret_set(app, "settings.ai.apiKey", "sk-replaced"));
  EXPECT_EQ(*secret_get(app, "settings.ai.apiKey"), json("sk-replaced")) << "one item per name";
  for (auto name : kSecretNames) ASSERT_TRUE(secret_set(app, std::string(name), ""));
  for (auto name : kSecretNames) EXPECT_EQ(*secret_get(app, std::string(name)), json(nullptr));
  EXPECT_TRUE(secret_set(app, "settings.ai.apiKey", "")) << "removing nothing succeeds";
}

TEST(SecretService, WithoutAServiceTheCommandsSaySoPromptly) {
  if (g_with_service) GTEST_SKIP() << "the case with a service runs in its own process";
  // The real keyring inside the fake application: the commands run as the
  // program runs them.
  FakeApp app;
  app.use_keyring(fw::gtk::make_keyring());
  auto started = std::chrono::steady_clock::now();
  auto got = secret_get(app, "settings.ai.apiKey");
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().starts_with("系统钥匙串不可用：")) << got.error();
  auto set = secret_set(app, "settings.ai.apiKey", "sk-1");
  ASSERT_FALSE(set);
  EXPECT_TRUE(set.error().starts_with("系统钥匙串不可用：")) << set.error();
  // Not a timing assertion on speed, only that nothing waits for a D-Bus
  // time-out (25 s) on a bus where the name can never appear.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(20));
}

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  if (argc > 1 && std::strcmp(argv[1], "without") == 0) g_with_service = false;
  ::testing::AddGlobalTestEnvironment(new PrivateSession);
  return RUN_ALL_TESTS();
}
