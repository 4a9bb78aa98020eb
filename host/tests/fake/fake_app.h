// An in-memory fake of the framework (framework.h) for host tests.
//
// FakeApp implements fw::App without GTK: windows live in a map by label,
// every operation is written to one log in order, and any operation can be
// told to fail with a given text. Nothing here touches a display, a thread
// pool or the disk unless a test asks for threads.
//
// The log and failure names (one string per operation, no arguments):
//   window operations   "<label>.<op>" with op one of
//                       show show_unfocused hide unminimize set_focus
//                       set_always_on_top
//                       set_size set_position is_visible scale_factor
//                       outer_position outer_size inner_size current_monitor
//                       primary_monitor eval
//                       e.g. "main.set_focus", "pet.show"
//   window creation     "create <label>"          e.g. "create pet"
//   events              "emit <event>"            e.g. "emit mirvo://main-hidden"
//                       and from page_message only: start_dragging, close
//   application         "exit", "spawn", "run_after", "build_tray", "save_dialog"
//   launcher            "launcher.open_uri", "launcher.open_path",
//                       "launcher.spawn_program", "launcher.launch_desktop_file"
// A failing operation is still logged (the attempt happened) but changes no
// state. Looking a window up (get_window) is not an operation and is not
// logged.
//
// Typical use:
//   mirvo::fake::FakeApp app;
//   app.fail("create pet", "boom");            // every create of "pet" fails
//   app.fail_once("main.show", "no display");  // only the next show of main
//   ... run feature code ...
//   EXPECT_EQ(app.log(), (std::vector<std::string>{"create pet"}));
//   EXPECT_EQ(app.window_state("main")->visible, true);
//   app.fire("main", {fw::WindowEventKind::Moved, {10, 20}, {}});
//
// Window geometry (physical pixels): a created window's inner size is the
// option's logical size times the scale (rounded half away from zero); its
// outer size equals its inner size unless the test sets outer_extra. A
// centred window is centred on the primary monitor's work area, any other
// starts at (0, 0). Every window reports the app's default monitor as its
// current monitor until set_current_monitor() says otherwise.
//
// Tasks: spawn() and spawn_waiting() (logged "spawn" and "spawn_waiting")
// run the task at once on the calling thread (SpawnMode::Inline, the
// default), keep it until run_tasks() (SpawnMode::Queued), or start a real
// thread that join_tasks() (or the destructor) waits for
// (SpawnMode::Threads). SpawnMode::Pool runs spawn() on the framework's own
// TaskPool with set_pool_threads() workers (default 2) and each
// spawn_waiting() task on a thread of its own, as the program does. run_after() only records the
// timer; fire_timers() runs the recorded ones.
//
// Tray: build_tray() keeps the options (tray()); click_tray_menu(id) and
// tray_icon_event(ev) call the registered handlers as the platform would.
// Save dialog: answers save_dialog_answer (nullopt = cancelled) and records
// every options value in save_dialogs(); after hold_save_dialogs(true) each
// dialog waits (as a user would) until hold_save_dialogs(false). Launcher: records each call in
// launches() as {"open_uri", "<argument>"}.
//
// Pages: page_message(label, text, respond) routes a message as the page of
// window `label` would post it, through the framework's own router
// (bridge_router.h) with the capability and command handler of set_config
// (run_application sets the config it was given).
//
// Replies of commands: ResponseCapture gives a Responder and keeps what it
// was called with.
//
// Running: this library also defines fw::run_application (run.h). It builds
// a FakeApp, keeps the config, calls config.setup and returns: RunError{Setup}
// with the setup's error, else the error set by set_run_result (default:
// RunError{Build, "the fake framework has no event loop"}); set_run_prepare
// lets a test arrange the app before setup runs. last_run() gives
// what the latest call saw, so a test can reach the app, the page server and
// the command handler that the host handed over.
//
// All methods are safe to call from several threads.
#pragma once

#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "framework/framework.h"
#include "framework/run.h"
#include "framework/task_pool.h"

namespace mirvo::fake {

// Everything the fake knows about one window.
struct WindowState {
  fw::WindowOptions options;  // as passed to create_window
  bool visible = false;
  bool minimized = false;
  bool focused = false;
  bool always_on_top = false;
  fw::Position position;
  fw::Size inner_size;
  fw::Size outer_extra;  // added to inner_size for outer_size()
  double scale = 1.0;
  // nullopt: the window is on no known monitor.
  std::optional<fw::Monitor> current_monitor;
  std::vector<std::string> scripts;  // every eval, in order
  size_t handler_count = 0;          // on_event registrations
};

struct Emitted {
  std::string event;
  json payload;
  bool operator==(const Emitted&) const = default;
};

struct Launch {
  std::string op;  // "open_uri", "open_path", "spawn_program", "launch_desktop_file"
  std::string argument;
  bool operator==(const Launch&) const = default;
};

struct Timer {
  unsigned delay_ms;
  std::function<void()> fn;
};

enum class SpawnMode { Inline, Queued, Threads, Pool };

class FakeApp;

class FakeLauncher final : public fw::Launcher {
 public:
  explicit FakeLauncher(FakeApp& app) : app_(app) {}
  Status open_uri(const std::string& uri) override;
  Status open_path(const std::string& path) override;
  Status spawn_program(const std::string& path) override;
  Status launch_desktop_file(const std::string& path) override;
  // True for the paths given to FakeApp::mark_program_type (not logged).
  bool opens_as_program(const std::string& path) override;
  // True for data beginning with a prefix given to
  // FakeApp::mark_program_content (not logged).
  bool holds_program(std::string_view head) override;

 private:
  Status record(const std::string& op, const std::string& argument);
  FakeApp& app_;
};

// An in-memory keyring: logs "keyring.lookup", "keyring.store" and
// "keyring.remove"; fail("keyring.lookup", …) and friends make the calls fail
// as an unreachable service would.
class FakeKeyring final : public fw::Keyring {
 public:
  explicit FakeKeyring(FakeApp& app) : app_(app) {}
  Result<std::optional<std::string>> lookup(const std::string& name) override;
  Status store(const std::string& name, const std::string& value) override;
  Status remove(const std::string& name) override;
  // What is stored now, by name.
  std::map<std::string, std::string> contents() const;

 private:
  FakeApp& app_;
  std::map<std::string, std::string> secrets_;
};

class FakeApp final : public fw::App {
 public:
  FakeApp();
  ~FakeApp() override;
  FakeApp(const FakeApp&) = delete;
  FakeApp& operator=(const FakeApp&) = delete;

  // ---- fw::App ----
  fw::WindowPtr get_window(const std::string& label) override;
  Result<fw::WindowPtr> create_window(const fw::WindowOptions& options) override;
  Status emit(const std::string& event, const json& payload) override;
  void exit(int code) override;
  void spawn(std::function<void()> task) override;
  void spawn_waiting(std::function<void()> task) override;
  void run_after(unsigned delay_ms, std::function<void()> fn) override;
  Status build_tray(fw::TrayOptions options) override;
  Result<std::optional<std::string>> save_dialog(const fw::SaveDialogOptions& options) override;
  fw::Launcher& launcher() override { return real_launcher_ ? *real_launcher_ : launcher_; }
  fw::Keyring& keyring() override { return real_keyring_ ? *real_keyring_ : keyring_; }
  FakeKeyring& fake_keyring() { return keyring_; }
  // Answers keyring() with a real keyring instead of the in-memory one.
  void use_keyring(std::unique_ptr<fw::Keyring> keyring) { real_keyring_ = std::move(keyring); }
  // Answers launcher() with a real launcher instead of the recording one.
  void use_launcher(std::unique_ptr<fw::Launcher> launcher) {
    real_launcher_ = std::move(launcher);
  }
  // The recording launcher says this file's type opens as a program.
  void mark_program_type(const std::string& path);
  // The recording launcher says data beginning with this prefix is a program.
  void mark_program_content(const std::string& prefix);

  // ---- configuration ----
  // Every later attempt of `op` fails with `text` until clear_failure(op).
  void fail(const std::string& op, const std::string& text);
  // Only the next attempt of `op` fails.
  void fail_once(const std::string& op, const std::string& text);
  void clear_failure(const std::string& op);

  // The monitor new windows are on, and the primary monitor (nullopt: none).
  // Default: "primary", 1920 x 1080 at (0, 0), work area 1920 x 1040, scale 1.
  void set_default_monitor(const fw::Monitor& monitor);
  void set_primary_monitor(std::optional<fw::Monitor> monitor);
  void set_current_monitor(const std::string& label, std::optional<fw::Monitor> monitor);
  static fw::Monitor make_monitor(std::string name, fw::Position position, fw::Size size,
                                  double scale = 1.0);

  void set_spawn_mode(SpawnMode mode);
  // Workers of SpawnMode::Pool; takes effect at the next set_spawn_mode.
  void set_pool_threads(unsigned threads);
  void hold_save_dialogs(bool hold);
  // The answer of the next save dialogs (nullopt: the user cancels).
  void set_save_dialog_answer(std::optional<std::string> path);

  // Puts a window into the map as if created earlier (not logged).
  std::shared_ptr<fw::Window> add_window(const fw::WindowOptions& options);
  // Changes a window's state directly (not logged); false when absent.
  bool edit_window(const std::string& label, const std::function<void(WindowState&)>& edit);

  // ---- inspection ----
  std::vector<std::string> log() const;
  // The log entries that start with prefix, e.g. "main." or "emit ".
  std::vector<std::string> log_matching(const std::string& prefix) const;
  void clear_log();
  std::optional<WindowState> window_state(const std::string& label) const;
  std::vector<std::string> window_labels() const;
  std::vector<Emitted> emitted() const;
  std::optional<int> exit_code() const;
  std::optional<fw::TrayOptions> tray() const;
  std::vector<fw::SaveDialogOptions> save_dialogs() const;
  std::vector<Launch> launches() const;
  std::vector<unsigned> timer_delays() const;  // pending timers, in order

  // ---- driving ----
  // Calls every handler registered on the window (copied first, run unlocked).
  void fire(const std::string& label, const fw::WindowEvent& event);
  // A close request from the platform: the close is cancelled, handlers run.
  void request_close(const std::string& label);
  // The capability and command handler page messages are routed with.
  void set_config(fw::AppConfig config);
  // One message posted by the page of window `label` (the JSON text the
  // injected bridge sends), routed as the real framework routes it.
  void page_message(const std::string& label, std::string_view text, const fw::Responder& respond);
  // Runs queued tasks until none is left (tasks may queue more); returns how
  // many ran.
  size_t run_tasks();
  size_t pending_tasks() const;
  // Waits for every task started in SpawnMode::Threads.
  void join_tasks();
  // Runs the timers recorded so far (not those they record); returns how
  // many ran.
  size_t fire_timers();
  void click_tray_menu(const std::string& item_id);
  void tray_icon_event(const fw::TrayIconEvent& event);

  // Used by FakeWindow and FakeLauncher: logs op and answers its failure.
  Status attempt(const std::string& op);

 private:
  friend class FakeWindow;
  friend class FakeLauncher;
  friend class FakeKeyring;
  struct Entry;
  // Runs a task as the spawn mode says (Pool: on a thread of its own).
  void start(std::function<void()> task);
  std::shared_ptr<Entry> find(const std::string& label) const;

  mutable std::recursive_mutex mutex_;
  std::vector<std::string> log_;
  std::map<std::string, std::string> failures_;
  std::map<std::string, std::string> failures_once_;
  std::map<std::string, std::shared_ptr<Entry>> windows_;
  std::vector<Emitted> emitted_;
  std::optional<int> exit_code_;
  std::optional<fw::TrayOptions> tray_;
  std::vector<fw::SaveDialogOptions> save_dialogs_;
  std::optional<std::string> save_answer_;
  std::vector<Launch> launches_;
  std::set<std::string> program_types_;
  std::vector<std::string> program_contents_;
  std::deque<std::function<void()>> queued_;
  std::vector<std::thread> threads_;
  unsigned pool_threads_ = 2;
  std::unique_ptr<fw::TaskPool> pool_;
  bool dialogs_held_ = false;
  std::condition_variable_any dialog_released_;
  std::vector<Timer> timers_;
  SpawnMode spawn_mode_ = SpawnMode::Inline;
  fw::Monitor default_monitor_;
  std::optional<fw::Monitor> primary_monitor_;
  fw::AppConfig config_;
  FakeLauncher launcher_{*this};
  FakeKeyring keyring_{*this};
  std::unique_ptr<fw::Keyring> real_keyring_;
  std::unique_ptr<fw::Launcher> real_launcher_;
};

// Collects the answers given to Responders it hands out.
class ResponseCapture {
 public:
  fw::Responder responder();
  // The answers so far, in order.
  std::vector<fw::CommandResult> results() const;
  size_t count() const;
  // Waits until at least n answers arrived (for SpawnMode::Threads); false
  // after timeout_ms.
  bool wait_for(size_t n, unsigned timeout_ms = 10000) const;
  // The only answer; fails the calling test's expectations loudly by
  // throwing std::logic_error when there is not exactly one.
  fw::CommandResult only() const;

 private:
  struct Shared {
    mutable std::mutex mutex;
    mutable std::condition_variable changed;
    std::vector<fw::CommandResult> results;
  };
  std::shared_ptr<Shared> shared_ = std::make_shared<Shared>();
};

// What the latest fw::run_application call of this fake saw.
struct FakeRun {
  fw::AppConfig config;
  std::shared_ptr<FakeApp> app;
  std::vector<std::string> args;  // argv
};
std::optional<FakeRun> last_run();
void set_run_result(fw::RunError error);
// Called with each new FakeApp before setup (e.g. to make "build_tray" fail);
// an empty function clears it.
void set_run_prepare(std::function<void(FakeApp&)> prepare);

}  // namespace mirvo::fake
