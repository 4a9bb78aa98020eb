/*
 * Keeps a whole application in memory so that tests can script failures, run feature code and
 * inspect what happened. Operations that can fail call `attempt`, which logs the name and answers
 * a scripted failure before anything changes. State sits behind the one recursive mutex of
 * `FakeApp`, which the windows, launcher and keyring share by reference and so must not outlive.
 * Tasks, timers and event handlers are moved or copied out under that mutex and run without it, so
 * they can call back from other threads. `ResponseCapture` stands apart, with a mutex of its own.
 */
#include "fake/fake_app.h"

#include <algorithm>
#include <chrono>
#include <stdexcept>

#include "framework/bridge_protocol.h"
#include "framework/bridge_router.h"

namespace mirvo::fake {

using Lock = std::lock_guard<std::recursive_mutex>;

// The map owns the entry and the entry owns the window. The window refers back by label only, so
// no ownership cycle arises.
struct FakeApp::Entry {
  WindowState state;
  std::vector<fw::WindowEventHandler> handlers;
  std::shared_ptr<fw::Window> window;
};

namespace {

// Negative results are clamped to 0 before the cast; otherwise -5 would wrap to 4294967291.
uint32_t scaled(double logical, double scale) {
  return static_cast<uint32_t>(std::max(0, fw::bridge::to_physical(logical, scale)));
}

}  // namespace

// ---- FakeWindow ---------------------------------------------------------------

class FakeWindow final : public fw::Window {
 public:
  // Holds no state of its own: each call looks the label up again, so a pointer kept by feature
  // code sees the entry now stored under that label.
  FakeWindow(FakeApp& app, std::string label) : app_(app), label_(std::move(label)) {}

  std::string label() const override { return label_; }

  Status show() override {
    return change("show", [](WindowState& s) { s.visible = true; });
  }
  // Like show, which in the fake never moves the focus either.
  Status show_unfocused() override {
    return change("show_unfocused", [](WindowState& s) { s.visible = true; });
  }
  // Hiding also drops the focus and `show` does not give it back, so focus, hide, show leaves a
  // window visible but unfocused.
  Status hide() override {
    return change("hide", [](WindowState& s) {
      s.visible = false;
      s.focused = false;
    });
  }
  Status unminimize() override {
    return change("unminimize", [](WindowState& s) { s.minimized = false; });
  }
  Status set_focus() override {
    return change("set_focus", [](WindowState& s) { s.focused = true; });
  }
  Status set_always_on_top(bool on_top) override {
    return change("set_always_on_top", [on_top](WindowState& s) { s.always_on_top = on_top; });
  }
  Status set_size(fw::Size physical) override {
    return change("set_size", [physical](WindowState& s) { s.inner_size = physical; });
  }
  Status set_position(fw::Position physical) override {
    return change("set_position", [physical](WindowState& s) { s.position = physical; });
  }

  Result<bool> is_visible() override {
    return query<bool>("is_visible", [](const WindowState& s) { return s.visible; });
  }
  Result<double> scale_factor() override {
    return query<double>("scale_factor", [](const WindowState& s) { return s.scale; });
  }
  Result<fw::Position> outer_position() override {
    return query<fw::Position>("outer_position", [](const WindowState& s) { return s.position; });
  }
  // An inner size of 800 x 600 with `outer_extra` 10 x 30 gives 810 x 630.
  Result<fw::Size> outer_size() override {
    return query<fw::Size>("outer_size", [](const WindowState& s) {
      return fw::Size{s.inner_size.width + s.outer_extra.width,
                      s.inner_size.height + s.outer_extra.height};
    });
  }
  Result<fw::Size> inner_size() override {
    return query<fw::Size>("inner_size", [](const WindowState& s) { return s.inner_size; });
  }
  Result<std::optional<fw::Monitor>> current_monitor() override {
    return query<std::optional<fw::Monitor>>(
        "current_monitor", [](const WindowState& s) { return s.current_monitor; });
  }
  // Reads a value of the app, not of the window, so it bypasses `query` and answers even when the
  // label is not in the map.
  Result<std::optional<fw::Monitor>> primary_monitor() override {
    Lock lock(app_.mutex_);
    if (auto st = app_.attempt(label_ + ".primary_monitor"); !st) return mirvo::fail(st.error());
    return app_.primary_monitor_;
  }

  Status eval(const std::string& script) override {
    return change("eval", [&script](WindowState& s) { s.scripts.push_back(script); });
  }

  // Not logged. For an unknown label the handler is dropped. `handler_count` repeats the vector's
  // size because tests get a copy of `WindowState`, not of the entry.
  void on_event(fw::WindowEventHandler handler) override {
    Lock lock(app_.mutex_);
    if (auto entry = app_.find(label_)) {
      entry->handlers.push_back(std::move(handler));
      entry->state.handler_count = entry->handlers.size();
    }
  }

 private:
  // One lock spans the log entry and the edit, so no other thread sees one without the other. A
  // window missing from the map still counts as success, unlike in `query`.
  template <class F>
  Status change(const char* op, F&& apply) {
    Lock lock(app_.mutex_);
    if (auto st = app_.attempt(label_ + "." + op); !st) return st;
    if (auto entry = app_.find(label_)) apply(entry->state);
    return {};
  }
  // With no window there is no value to give, so this fails where `change` succeeds. A scripted
  // failure is checked first and its text wins over "is gone".
  template <class T, class F>
  Result<T> query(const char* op, F&& read) {
    Lock lock(app_.mutex_);
    if (auto st = app_.attempt(label_ + "." + op); !st) return mirvo::fail(st.error());
    auto entry = app_.find(label_);
    if (!entry) return mirvo::fail("window " + label_ + " is gone");
    return read(entry->state);
  }

  FakeApp& app_;
  std::string label_;
};

// ---- FakeLauncher -------------------------------------------------------------

Status FakeLauncher::record(const std::string& op, const std::string& argument) {
  Lock lock(app_.mutex_);
  // The argument is not part of the name, so a scripted failure hits the operation whatever it is
  // given. Only launches that pass this check reach `launches_`.
  if (auto st = app_.attempt("launcher." + op); !st) return st;
  app_.launches_.push_back({op, argument});
  return {};
}
Status FakeLauncher::open_uri(const std::string& uri) { return record("open_uri", uri); }
Status FakeLauncher::open_path(const std::string& path) { return record("open_path", path); }
Status FakeLauncher::spawn_program(const std::string& path) {
  return record("spawn_program", path);
}
Status FakeLauncher::launch_desktop_file(const std::string& path) {
  return record("launch_desktop_file", path);
}
bool FakeLauncher::opens_as_program(const std::string& path) {
  Lock lock(app_.mutex_);
  return app_.program_types_.contains(path);
}
void FakeApp::mark_program_type(const std::string& path) {
  Lock lock(mutex_);
  program_types_.insert(path);
}
// A head shorter than a prefix does not match it, so the caller must pass at least as many bytes
// as the marked prefix has. An empty prefix matches any data.
bool FakeLauncher::holds_program(std::string_view head) {
  Lock lock(app_.mutex_);
  for (const std::string& prefix : app_.program_contents_)
    if (head.starts_with(prefix)) return true;
  return false;
}
void FakeApp::mark_program_content(const std::string& prefix) {
  Lock lock(mutex_);
  program_contents_.push_back(prefix);
}

// ---- FakeKeyring --------------------------------------------------------------

Result<std::optional<std::string>> FakeKeyring::lookup(const std::string& name) {
  Lock lock(app_.mutex_);
  if (auto st = app_.attempt("keyring.lookup"); !st) return mirvo::fail(st.error());
  auto it = secrets_.find(name);
  // An absent name is a success holding an empty optional, which callers can tell apart from a
  // failed lookup.
  if (it == secrets_.end()) return std::optional<std::string>();
  return std::optional<std::string>(it->second);
}

Status FakeKeyring::store(const std::string& name, const std::string& value) {
  Lock lock(app_.mutex_);
  if (auto st = app_.attempt("keyring.store"); !st) return st;
  secrets_[name] = value;
  return {};
}

Status FakeKeyring::remove(const std::string& name) {
  Lock lock(app_.mutex_);
  if (auto st = app_.attempt("keyring.remove"); !st) return st;
  // Erasing an absent name does nothing and still succeeds.
  secrets_.erase(name);
  return {};
}

std::map<std::string, std::string> FakeKeyring::contents() const {
  // `secrets_` is guarded by the app's mutex, so even this read, which is not logged, has to take
  // it.
  Lock lock(app_.mutex_);
  return secrets_;
}

// ---- FakeApp ------------------------------------------------------------------

FakeApp::FakeApp()
    : default_monitor_(make_monitor("primary", {0, 0}, {1920, 1080})),
      primary_monitor_(default_monitor_) {}

FakeApp::~FakeApp() {
  // Must come first: a task waiting in `save_dialog` would otherwise never end, and the joins
  // below would hang.
  hold_save_dialogs(false);
  std::unique_ptr<fw::TaskPool> pool;
  {
    Lock lock(mutex_);
    // Moved out so that the pool is destroyed without the mutex, which its running tasks may need
    // in order to finish.
    pool = std::move(pool_);
  }
  pool.reset();
  // Comes after the pool, because pool tasks may have started further threads through
  // `spawn_waiting`.
  join_tasks();
}

fw::Monitor FakeApp::make_monitor(std::string name, fw::Position position, fw::Size size,
                                  double scale) {
  fw::Monitor m;
  m.name = std::move(name);
  m.position = position;
  m.size = size;
  m.work_position = position;
  // Takes 40 off the height for the work area: 1080 becomes 1040. Heights up to 40 are kept whole,
  // so the work area of a small monitor does not shrink to nothing or wrap.
  m.work_size = {size.width, size.height > 40 ? size.height - 40 : size.height};
  m.scale_factor = scale;
  return m;
}

// The attempt is logged before failures are looked up. A one-time failure goes ahead of a lasting
// one: with both set, the first call answers the one-time text and the second the lasting text.
Status FakeApp::attempt(const std::string& op) {
  Lock lock(mutex_);
  log_.push_back(op);
  if (auto it = failures_once_.find(op); it != failures_once_.end()) {
    // Copied before the erase, which destroys the string the iterator points to.
    std::string text = it->second;
    failures_once_.erase(it);
    return mirvo::fail(std::move(text));
  }
  if (auto it = failures_.find(op); it != failures_.end()) return mirvo::fail(it->second);
  return {};
}

// The returned pointer keeps the entry alive after the lock is gone, but its fields may still be
// touched only under `mutex_`.
std::shared_ptr<FakeApp::Entry> FakeApp::find(const std::string& label) const {
  Lock lock(mutex_);
  auto it = windows_.find(label);
  return it == windows_.end() ? nullptr : it->second;
}

fw::WindowPtr FakeApp::get_window(const std::string& label) {
  auto entry = find(label);
  return entry ? entry->window : nullptr;
}

std::shared_ptr<fw::Window> FakeApp::add_window(const fw::WindowOptions& options) {
  Lock lock(mutex_);
  auto entry = std::make_shared<Entry>();
  WindowState& s = entry->state;
  s.options = options;
  // Scale and monitor are copied here, so a later `set_default_monitor` leaves existing windows as
  // they were. At scale 1.5 a logical 400 x 300 becomes 600 x 450.
  s.scale = default_monitor_.scale_factor;
  s.current_monitor = default_monitor_;
  s.visible = options.visible;
  s.focused = options.visible && options.focused;
  s.always_on_top = options.always_on_top;
  s.inner_size = {scaled(options.width, s.scale), scaled(options.height, s.scale)};
  if (options.center && primary_monitor_) {
    const fw::Monitor& m = *primary_monitor_;
    s.position = fw::bridge::centred(m.work_position, m.work_size, s.inner_size);
  }
  entry->window = std::make_shared<FakeWindow>(*this, options.label);
  // Replaces an entry with the same label without complaint; `create_window` is the one that
  // refuses duplicates.
  windows_[options.label] = entry;
  return entry->window;
}

Result<fw::WindowPtr> FakeApp::create_window(const fw::WindowOptions& options) {
  Lock lock(mutex_);
  // Runs before the duplicate check, so a refused duplicate is logged too and a scripted failure
  // hides the duplicate error.
  if (auto st = attempt("create " + options.label); !st) return mirvo::fail(st.error());
  if (windows_.count(options.label))
    return mirvo::fail("a window with the label `" + options.label + "` already exists");
  return add_window(options);
}

bool FakeApp::edit_window(const std::string& label, const std::function<void(WindowState&)>& edit) {
  Lock lock(mutex_);
  auto entry = find(label);
  if (!entry) return false;
  // Runs with the mutex held. The edit may call the app on this thread, but must not wait for
  // another thread that needs it.
  edit(entry->state);
  return true;
}

Status FakeApp::emit(const std::string& event, const json& payload) {
  Lock lock(mutex_);
  // The event name is part of the operation, so a failure can be scripted for one event while
  // others pass.
  if (auto st = attempt("emit " + event); !st) return st;
  emitted_.push_back({event, payload});
  return {};
}

void FakeApp::exit(int code) {
  Lock lock(mutex_);
  log_.push_back("exit");
  // Only records the code; the caller carries on, and a later call overwrites it.
  exit_code_ = code;
}

void FakeApp::spawn(std::function<void()> task) {
  {
    Lock lock(mutex_);
    log_.push_back("spawn");
    if (spawn_mode_ == SpawnMode::Pool) {
      // Handed over under the lock, so `set_spawn_mode` cannot take the pool away between the mode
      // check and this call.
      pool_->spawn(std::move(task));
      return;
    }
  }
  start(std::move(task));
}

// Does not use the pool: with two workers, two tasks that wait would leave none free for `spawn`.
void FakeApp::spawn_waiting(std::function<void()> task) {
  {
    Lock lock(mutex_);
    log_.push_back("spawn_waiting");
  }
  start(std::move(task));
}

void FakeApp::start(std::function<void()> task) {
  {
    Lock lock(mutex_);
    if (spawn_mode_ == SpawnMode::Queued) {
      queued_.push_back(std::move(task));
      return;
    }
    // Pool tasks come here from `spawn_waiting`. The thread is stored under the lock so that
    // `join_tasks` can find it; if the task calls the app at once, it waits until this lock is
    // released.
    if (spawn_mode_ == SpawnMode::Threads || spawn_mode_ == SpawnMode::Pool) {
      threads_.emplace_back(
          [task = std::move(task)]() mutable { fw::TaskPool::run_guarded(task); });
      return;
    }
  }
  task();  // Inline, run unlocked so the task may use other threads freely
}

void FakeApp::run_after(unsigned delay_ms, std::function<void()> fn) {
  Lock lock(mutex_);
  log_.push_back("run_after");
  // The delay is kept for inspection only. Timers fire in the order recorded, so one of 500 ms
  // recorded before one of 10 ms runs first.
  timers_.push_back({delay_ms, std::move(fn)});
}

Status FakeApp::build_tray(fw::TrayOptions options) {
  Lock lock(mutex_);
  if (auto st = attempt("build_tray"); !st) return st;
  tray_ = std::move(options);
  return {};
}

Result<std::optional<std::string>> FakeApp::save_dialog(const fw::SaveDialogOptions& options) {
  std::unique_lock<std::recursive_mutex> lock(mutex_);
  // Recorded ahead of the attempt, so a dialog that fails still shows up in `save_dialogs()`.
  save_dialogs_.push_back(options);
  if (auto st = attempt("save_dialog"); !st) return mirvo::fail(st.error());
  // Waiting gives up one level of the recursive mutex, so the caller must not already hold it, or
  // no other thread could release the dialog. The answer is read afterwards, so one set during the
  // hold counts.
  dialog_released_.wait(lock, [this] { return !dialogs_held_; });
  return save_answer_;
}

void FakeApp::fail(const std::string& op, const std::string& text) {
  Lock lock(mutex_);
  failures_[op] = text;
}
void FakeApp::fail_once(const std::string& op, const std::string& text) {
  Lock lock(mutex_);
  failures_once_[op] = text;
}
void FakeApp::clear_failure(const std::string& op) {
  Lock lock(mutex_);
  failures_.erase(op);
  failures_once_.erase(op);
}

void FakeApp::set_default_monitor(const fw::Monitor& monitor) {
  Lock lock(mutex_);
  default_monitor_ = monitor;
}
void FakeApp::set_primary_monitor(std::optional<fw::Monitor> monitor) {
  Lock lock(mutex_);
  primary_monitor_ = std::move(monitor);
}
void FakeApp::set_current_monitor(const std::string& label, std::optional<fw::Monitor> monitor) {
  // An unknown label is ignored, as the result of `edit_window` is dropped.
  edit_window(label, [&](WindowState& s) { s.current_monitor = std::move(monitor); });
}
void FakeApp::set_spawn_mode(SpawnMode mode) {
  std::unique_ptr<fw::TaskPool> old;
  {
    Lock lock(mutex_);
    spawn_mode_ = mode;
    // `old` is declared outside the block, so it is destroyed after the lock ends. Going from Pool
    // to Pool also builds a new pool, which is how a changed thread count takes effect. Tasks
    // already in `queued_` stay there for `run_tasks`.
    old = std::move(pool_);
    if (mode == SpawnMode::Pool) pool_ = std::make_unique<fw::TaskPool>(pool_threads_);
  }
  // Joined unlocked: its tasks may still call into the app.
}
void FakeApp::set_pool_threads(unsigned threads) {
  Lock lock(mutex_);
  pool_threads_ = threads;
}
void FakeApp::hold_save_dialogs(bool hold) {
  {
    Lock lock(mutex_);
    dialogs_held_ = hold;
  }
  // Wakes all waiters, since several dialogs may be held on different threads.
  dialog_released_.notify_all();
}
void FakeApp::set_save_dialog_answer(std::optional<std::string> path) {
  Lock lock(mutex_);
  save_answer_ = std::move(path);
}

std::vector<std::string> FakeApp::log() const {
  Lock lock(mutex_);
  return log_;
}
std::vector<std::string> FakeApp::log_matching(const std::string& prefix) const {
  // Plain prefix match: "pet" also finds "pet2.show", while "pet." does not.
  Lock lock(mutex_);
  std::vector<std::string> out;
  for (const auto& e : log_)
    if (e.starts_with(prefix)) out.push_back(e);
  return out;
}
void FakeApp::clear_log() {
  Lock lock(mutex_);
  log_.clear();
}
std::optional<WindowState> FakeApp::window_state(const std::string& label) const {
  // `find` locks for itself; the shared pointer bridges the gap until the copy is made under the
  // lock below. The result is a snapshot that later operations do not change.
  auto entry = find(label);
  if (!entry) return std::nullopt;
  Lock lock(mutex_);
  return entry->state;
}
std::vector<std::string> FakeApp::window_labels() const {
  Lock lock(mutex_);
  std::vector<std::string> out;
  // Labels come in the map's sorted order, not in order of creation: "pet" then "main" gives main,
  // pet.
  for (const auto& [label, _] : windows_) out.push_back(label);
  return out;
}
std::vector<Emitted> FakeApp::emitted() const {
  Lock lock(mutex_);
  return emitted_;
}
std::optional<int> FakeApp::exit_code() const {
  Lock lock(mutex_);
  return exit_code_;
}
std::optional<fw::TrayOptions> FakeApp::tray() const {
  Lock lock(mutex_);
  return tray_;
}
std::vector<fw::SaveDialogOptions> FakeApp::save_dialogs() const {
  Lock lock(mutex_);
  return save_dialogs_;
}
std::vector<Launch> FakeApp::launches() const {
  Lock lock(mutex_);
  return launches_;
}
std::vector<unsigned> FakeApp::timer_delays() const {
  Lock lock(mutex_);
  std::vector<unsigned> out;
  for (const auto& t : timers_) out.push_back(t.delay_ms);
  return out;
}

// Working on a copy lets a handler register another without upsetting the loop; the new one first
// sees the next event. An unknown label does nothing.
void FakeApp::fire(const std::string& label, const fw::WindowEvent& event) {
  std::vector<fw::WindowEventHandler> handlers;
  if (auto entry = find(label)) {
    Lock lock(mutex_);
    handlers = entry->handlers;
  }
  for (auto& h : handlers) h(event);
}

// Touches no window state: the window stays in the map, and stays visible unless a handler hides
// it.
void FakeApp::request_close(const std::string& label) {
  fire(label, fw::WindowEvent{fw::WindowEventKind::CloseRequested, {}, {}});
}

void FakeApp::set_config(fw::AppConfig config) {
  Lock lock(mutex_);
  config_ = std::move(config);
}

void FakeApp::page_message(const std::string& label, std::string_view text,
                           const fw::Responder& respond) {
  // This local pointer keeps the window alive while `caller` refers to it.
  fw::WindowPtr window = get_window(label);
  if (!window) {
    respond(mirvo::fail("window " + label + " is gone"));
    return;
  }
  fw::AppConfig config;
  {
    Lock lock(mutex_);
    // Copied so that routing, and any command it runs, happens without the mutex.
    config = config_;
  }
  fw::bridge::Caller caller{*window, [this, label] { return attempt(label + ".start_dragging"); },
                            [this, label] {
                              // A scripted failure of the close is logged but keeps the event from
                              // the handlers.
                              if (attempt(label + ".close")) request_close(label);
                            }};
  fw::bridge::route_message(*this, config, caller, text, respond);
}

size_t FakeApp::run_tasks() {
  size_t ran = 0;
  for (;;) {
    std::function<void()> task;
    {
      Lock lock(mutex_);
      if (queued_.empty()) return ran;
      // Taken off the queue before it runs, so a task may queue more or call `run_tasks` itself.
      // If A queues C while B waits, the order is A, B, C and the result 3. A task that always
      // queues itself again keeps this from returning.
      task = std::move(queued_.front());
      queued_.pop_front();
    }
    task();
    ++ran;
  }
}

size_t FakeApp::pending_tasks() const {
  Lock lock(mutex_);
  return queued_.size();
}

// Swaps the threads out and joins them unlocked, then looks again, because a joined task may have
// started another. Must not be called from one of these threads, which would have to join itself.
void FakeApp::join_tasks() {
  for (;;) {
    std::vector<std::thread> threads;
    {
      Lock lock(mutex_);
      if (threads_.empty()) return;
      threads.swap(threads_);
    }
    for (auto& t : threads) t.join();
  }
}

size_t FakeApp::fire_timers() {
  std::vector<Timer> due;
  {
    Lock lock(mutex_);
    // Emptied before the calls, so a timer that records itself again runs once per `fire_timers`.
    due.swap(timers_);
  }
  for (auto& t : due) t.fn();
  return due.size();
}

void FakeApp::click_tray_menu(const std::string& item_id) {
  std::function<void(const std::string&)> handler;
  {
    Lock lock(mutex_);
    if (!tray_ || !tray_->on_menu) throw std::logic_error("no tray menu handler");
    // Copied so that it runs unlocked and survives a `build_tray` call made from inside it.
    handler = tray_->on_menu;
  }
  handler(item_id);
}

void FakeApp::tray_icon_event(const fw::TrayIconEvent& event) {
  std::function<void(const fw::TrayIconEvent&)> handler;
  {
    Lock lock(mutex_);
    // Throws when there is no tray as well as when the tray has no icon handler, so a test cannot
    // pass by sending an event nobody receives.
    if (!tray_ || !tray_->on_icon) throw std::logic_error("no tray icon handler");
    handler = tray_->on_icon;
  }
  handler(event);
}

// ---- ResponseCapture ------------------------------------------------------------

fw::Responder ResponseCapture::responder() {
  // The responder holds the shared state, not the capture, so it may still be called after the
  // capture is gone.
  auto shared = shared_;
  return [shared](fw::CommandResult result) {
    std::lock_guard lock(shared->mutex);
    shared->results.push_back(std::move(result));
    shared->changed.notify_all();
  };
}

std::vector<fw::CommandResult> ResponseCapture::results() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->results;
}

size_t ResponseCapture::count() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->results.size();
}

// Counts answers since the start and uses none up: after `wait_for(1)`, waiting for one more takes
// `wait_for(2)`. With n = 0 it returns true at once.
bool ResponseCapture::wait_for(size_t n, unsigned timeout_ms) const {
  std::unique_lock lock(shared_->mutex);
  return shared_->changed.wait_for(lock, std::chrono::milliseconds(timeout_ms),
                                   [&] { return shared_->results.size() >= n; });
}

fw::CommandResult ResponseCapture::only() const {
  std::lock_guard lock(shared_->mutex);
  // Two answers are refused just like none, so a command that responds twice is caught here.
  if (shared_->results.size() != 1)
    throw std::logic_error("expected exactly one answer, got " +
                           std::to_string(shared_->results.size()));
  return shared_->results.front();
}

}  // namespace mirvo::fake
