// Commands that wait (the network, the save dialog) never hold the workers
// that window commands run on: checked with the framework's own task pool at
// two workers, against a loopback service that never answers.

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "commands.h"
#include "fake/fake_app.h"
#include "sticky_window.h"

namespace {

using mirvo::json;
using mirvo::fake::FakeApp;
using mirvo::fake::ResponseCapture;
using mirvo::fake::SpawnMode;

// A TCP port that takes connections into its queue and never reads them:
// every request sent there waits for an answer that does not come. Closing
// it resets the queued connections, so the waiting calls end at once.
class SilentService {
 public:
  SilentService() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd_, 64) != 0)
      std::abort();
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
  }
  ~SilentService() { close(); }
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/weather"; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

template <class F>
bool eventually(F&& condition, std::chrono::seconds limit = std::chrono::seconds(10)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return condition();
}

TEST(WaitingCalls, EachCommandRunsWhereItsWaitingCannotStarveOthers) {
  struct Case {
    const char* name;
    const char* runs;  // "main", "spawn" or "spawn_waiting"
  };
  const Case cases[] = {
      {"quit_mirvo", "main"},
      {"show_main_window", "spawn"},
      {"toggle_main_window", "spawn"},
      {"hide_main_to_pet", "main"},
      {"ai_request", "spawn_waiting"},
      {"ai_request_stream", "spawn_waiting"},
      {"show_pet_window", "main"},
      {"hide_pet_window", "main"},
      {"open_target", "spawn_waiting"},
      {"http_get_json", "spawn_waiting"},
      {"open_settings_window", "spawn"},
      {"save_backup", "spawn_waiting"},
      {"show_sticky_window", "spawn"},
      {"hide_sticky_window", "main"},
      {"set_sticky_collapsed", "main"},
      {"open_site_in_browser", "main"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeApp app;
    app.set_spawn_mode(SpawnMode::Queued);
    ResponseCapture answers;
    ASSERT_TRUE(mirvo::dispatch_command(app, c.name, json::object(), "main", answers.responder()));
    std::vector<std::string> spawned = app.log_matching("spawn");
    if (std::string(c.runs) == "main") {
      EXPECT_TRUE(spawned.empty());
    } else {
      EXPECT_EQ(spawned, std::vector<std::string>{c.runs});
    }
    app.run_tasks();
  }
}

TEST(WaitingCalls, WindowCommandsAnswerWhileNetworkCallsAndADialogWait) {
  SilentService service;
  FakeApp app;
  app.manage(std::make_shared<mirvo::StickyCollapsed>());
  app.set_pool_threads(2);
  app.set_spawn_mode(SpawnMode::Pool);
  app.hold_save_dialogs(true);
  app.set_save_dialog_answer(std::nullopt);

  ResponseCapture waiting;
  for (int i = 0; i < 8; ++i)
    mirvo::dispatch_command(app, "http_get_json", {{"url", service.url()}}, "main",
                            waiting.responder());
  mirvo::dispatch_command(app, "save_backup", {{"fileName", "a.json"}, {"contents", "{}"}},
                          "settings", waiting.responder());
  ASSERT_TRUE(eventually([&] { return app.save_dialogs().size() == 1; })) << "the dialog is open";

  // The pool has two workers; a starved pool would answer only when the
  // network calls time out (20 s).
  ResponseCapture window;
  mirvo::dispatch_command(app, "show_main_window", json::object(), "pet", window.responder());
  mirvo::dispatch_command(app, "toggle_main_window", json::object(), "pet", window.responder());
  mirvo::dispatch_command(app, "open_settings_window", json::object(), "main", window.responder());
  ASSERT_TRUE(window.wait_for(3, 10000)) << "window commands answered while the others wait";
  for (const auto& answer : window.results()) EXPECT_TRUE(answer.has_value());
  EXPECT_EQ(waiting.count(), 0u) << "nothing waiting has answered yet";

  app.hold_save_dialogs(false);
  service.close();
  ASSERT_TRUE(waiting.wait_for(9, 30000));
  app.join_tasks();
}

}  // namespace
