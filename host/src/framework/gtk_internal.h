// Shared pieces of the GTK/WebKitGTK framework: the main-loop queue, the
// application object and the window object. Only gtk_*.cpp include this.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "framework/basics.h"
#include "framework/framework.h"
#include "framework/gtk_tray.h"
#include "framework/run.h"
#include "framework/task_pool.h"

namespace mirvo::fw::gtk {

// ---- The main loop (gtk_main_queue.cpp) -----------------------------------------

// Records the calling thread as the main thread (once, before the loop).
void mark_main_thread();
bool on_main_thread();

// Queues fn to the main loop. Everything queued runs in the order queued,
// whatever thread queued it: answers and events keep their order.
void post(std::function<void()> fn);

// Runs fn on the main thread: at once when called there, otherwise queued,
// with the caller waiting for its value.
template <class F>
auto on_main(F&& fn) -> decltype(fn()) {
  using T = decltype(fn());
  if (on_main_thread()) return fn();
  auto task = std::make_shared<std::packaged_task<T()>>(std::forward<F>(fn));
  auto future = task->get_future();
  post([task] { (*task)(); });
  return future.get();
}

// ---- Launcher ---------------------------------------------------------------------

std::unique_ptr<Launcher> make_launcher(const AppConfig& config);

// Whether the default handler of this content type runs what a file of it
// holds: a program, a script, a desktop entry, or a type handed to a
// runtime (Java, Wine, Flatpak).
bool type_runs_programs(const char* type);

// The Secret Service keyring (gtk_keyring.cpp).
std::unique_ptr<Keyring> make_keyring();

// ---- Windows ------------------------------------------------------------------------

class GtkApp;

class WebWindow final : public Window, public std::enable_shared_from_this<WebWindow> {
 public:
  WebWindow(GtkApp& app, WindowOptions options);
  ~WebWindow() override;

  // Builds the widgets (main thread). related: the first view, or null.
  Status build(WebKitWebContext* context, WebKitWebView* related);

  std::string label() const override { return options_.label; }
  Status show() override;
  Status show_unfocused() override;
  Status hide() override;
  Status unminimize() override;
  Status set_focus() override;
  Status set_always_on_top(bool on_top) override;
  Status set_size(Size physical) override;
  Status set_position(Position physical) override;
  Result<bool> is_visible() override;
  Result<double> scale_factor() override;
  Result<Position> outer_position() override;
  Result<Size> outer_size() override;
  Result<Size> inner_size() override;
  Result<std::optional<Monitor>> current_monitor() override;
  Result<std::optional<Monitor>> primary_monitor() override;
  Status eval(const std::string& script) override;
  void on_event(WindowEventHandler handler) override;

  // Main thread only.
  WebKitWebView* view() const { return view_; }
  GtkWidget* widget() const { return window_; }
  bool alive() const { return window_ != nullptr; }
  void fire(const WindowEvent& event);
  void request_close();
  Status start_dragging();
  // Delivers one event to the page (main thread).
  void deliver(const std::string& event, const std::string& payload_json);

 private:
  template <class T, class F>
  Result<T> query(F&& fn);
  Status act(std::function<Status()> fn);

  static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer self);
  static gboolean on_configure(GtkWidget*, GdkEventConfigure*, gpointer self);
  static gboolean on_focus_in(GtkWidget*, GdkEvent*, gpointer self);
  static gboolean on_focus_out(GtkWidget*, GdkEvent*, gpointer self);
  static void on_scale(GObject*, GParamSpec*, gpointer self);
  static void on_destroy(GtkWidget*, gpointer self);
  static gboolean on_press(GtkWidget*, GdkEventButton*, gpointer self);
  static gboolean on_message(WebKitUserContentManager*, JSCValue*, WebKitScriptMessageReply*,
                             gpointer self);
  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision*, WebKitPolicyDecisionType,
                                   gpointer self);
  static void on_view_close(WebKitWebView*, gpointer self);
  static void on_web_process_gone(WebKitWebView*, WebKitWebProcessTerminationReason, gpointer);
  static gboolean on_permission(WebKitWebView*, WebKitPermissionRequest*, gpointer self);
  static gboolean on_permission_query(WebKitWebView*, WebKitPermissionStateQuery*, gpointer self);
  static gboolean on_script_dialog(WebKitWebView*, WebKitScriptDialog*, gpointer self);
  static gboolean on_file_chooser(WebKitWebView*, WebKitFileChooserRequest*, gpointer self);

  Monitor describe(GdkMonitor* monitor) const;
  void set_size_hints(int width, int height);  // logical pixels
  int scale() const;

  GtkApp& app_;
  WindowOptions options_;
  GtkWidget* window_ = nullptr;
  bool kept_above_ = false;  // the last keep-above asked for (main thread)
  WebKitWebView* view_ = nullptr;
  WebKitUserContentManager* content_ = nullptr;
  std::mutex handlers_mutex_;
  std::vector<WindowEventHandler> handlers_;
  // The last primary-button press in the view, for startDragging.
  struct Press {
    guint button = 0;
    gint x_root = 0;
    gint y_root = 0;
    guint32 time = GDK_CURRENT_TIME;
  } press_;
  Position last_position_{INT32_MIN, INT32_MIN};
  Size last_size_{0, 0};
};

// ---- The application ------------------------------------------------------------------

class GtkApp final : public App {
 public:
  explicit GtkApp(AppConfig config);

  WindowPtr get_window(const std::string& label) override;
  Result<WindowPtr> create_window(const WindowOptions& options) override;
  Status emit(const std::string& event, const json& payload) override;
  void exit(int code) override;
  void spawn(std::function<void()> task) override;
  void spawn_waiting(std::function<void()> task) override;
  void run_after(unsigned delay_ms, std::function<void()> fn) override;
  Status build_tray(TrayOptions options) override;
  Result<std::optional<std::string>> save_dialog(const SaveDialogOptions& options) override;
  Launcher& launcher() override { return *launcher_; }
  Keyring& keyring() override { return *keyring_; }

  const AppConfig& config() const { return config_; }
  bool automation() const { return automation_; }
  WebKitWebContext* context() const { return context_; }
  // Sets up the web context (main thread, after gtk_init).
  Status build_context();
  // Called from the bridge (main thread): one message from a window's page.
  void handle_message(const std::shared_ptr<WebWindow>& window, const std::string& text,
                      Responder respond);
  // A window was destroyed: forget it and its view (main thread).
  void forget(const std::string& label, WebKitWebView* view);
  // Main thread: the window for a label, or null.
  std::shared_ptr<WebWindow> find(const std::string& label);
  Responder responder_for(WebKitScriptMessageReply* reply, JSCContext* context);
  // Creates a window for the automation session (main thread).
  WebKitWebView* create_automation_view();
  void release_tray() { tray_.reset(); }

 private:
  Result<WindowPtr> create_on_main(const WindowOptions& options);

  AppConfig config_;
  bool automation_ = false;
  WebKitWebContext* context_ = nullptr;
  WebKitWebView* first_view_ = nullptr;
  std::mutex windows_mutex_;
  std::map<std::string, std::shared_ptr<WebWindow>> windows_;
  std::unique_ptr<TaskPool> pool_;
  std::unique_ptr<Launcher> launcher_;
  std::unique_ptr<Keyring> keyring_;
  std::unique_ptr<Tray> tray_;
  unsigned automation_windows_ = 0;
};

// The save dialog (main thread part); answer is called exactly once.
void show_save_dialog(GtkApp& app, const SaveDialogOptions& options,
                      std::function<void(Result<std::optional<std::string>>)> answer);

// A page's alert, confirm or prompt (main thread): whether the host shows
// its own dialog for it (always, except under automation unless asked),
// and that dialog, modal to parent, answering WebKit's dialog exactly once
// (also when parent is hidden or destroyed first). Returns true: handled.
bool host_script_dialogs(bool automation);
bool show_script_dialog(::GtkWindow* parent, WebKitWebView* view, WebKitScriptDialog* script);

// The file chooser of a page's file input (main thread), modal to parent,
// titled by title_for_types from the input's MIME types, offering what the
// input accepts, one file or several as it asks. Answers WebKit's request
// exactly once, also when parent is hidden or destroyed first. Returns true:
// handled. (Under automation WebKit answers the request itself.)
bool show_file_chooser(
    ::GtkWindow* parent, WebKitFileChooserRequest* request,
    const std::function<std::string(const std::vector<std::string>&)>& title_for_types);

// How WebKit draws our pages (gtk_renderer.cpp). prepare_renderer runs once,
// before the web context exists, so that WebKit's processes start with it;
// set_rendering_policy applies the matching choice to each view's settings.
void prepare_renderer();
void set_rendering_policy(WebKitSettings* settings);

}  // namespace mirvo::fw::gtk
