// The desktop web-view framework the host's feature code talks to.
//
// Feature files (app, commands, tray, *_window, model_gateway, outbound,
// backup, product_site) see only this header: plain C++ types, labels,
// physical pixels and JSON. Two implementations exist:
//   - gtk_app.cpp and friends: GTK 3 + WebKitGTK 4.1 (the program);
//   - host/tests/fake/fake_app.h/.cpp: an in-memory fake for host tests,
//     which records every operation and can be told to fail one.
//
// Threading: every method of App and Window may be called from any thread.
// In the GTK implementation a window operation asked from a worker thread is
// queued to the main loop; one that returns a value waits for the answer.
#pragma once

#include <any>
#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <typeindex>
#include <vector>

namespace mirvo {

using json = nlohmann::json;

// A value or an error text (the framework's own wording after the colon).
template <class T>
using Result = std::expected<T, std::string>;
using Status = std::expected<void, std::string>;

inline std::unexpected<std::string> fail(std::string text) {
  return std::unexpected<std::string>(std::move(text));
}

}  // namespace mirvo

namespace mirvo::fw {

struct Position {
  int32_t x = 0;
  int32_t y = 0;
  bool operator==(const Position&) const = default;
};

struct Size {
  uint32_t width = 0;
  uint32_t height = 0;
  bool operator==(const Size&) const = default;
};

// A monitor in physical desktop pixels.
struct Monitor {
  std::string name;
  Position position;
  Size size;
  Position work_position;  // the work area (panels excluded)
  Size work_size;
  double scale_factor = 1.0;
};

struct WindowOptions {
  std::string label;
  std::string page;  // path in the page table, e.g. "index.html"
  std::string title;
  double width = 800;  // inner size in logical pixels
  double height = 600;
  double min_width = 0;  // 0: no minimum
  double min_height = 0;
  bool resizable = false;
  bool decorations = false;
  bool transparent = true;
  bool visible = true;
  bool focused = true;  // take the focus when created
  bool skip_taskbar = false;
  bool always_on_top = false;
  bool center = false;  // centred on the primary monitor's work area
  std::string owner;    // label of the owner window; empty: none
  // Scripts run in the top frame before the page's own scripts, in order.
  std::vector<std::string> init_scripts;
};

enum class WindowEventKind {
  Moved,
  Resized,
  CloseRequested,
  Focused,
  Unfocused,
  ScaleFactorChanged,
  Destroyed,
};

struct WindowEvent {
  WindowEventKind kind;
  Position position;  // for Moved: the new outer position
  Size size;          // for Resized: the new inner size
};

// Handlers for a close request: the close is always cancelled (the window is
// kept) and every handler registered on the window is called.
using WindowEventHandler = std::function<void(const WindowEvent&)>;

class Window {
 public:
  virtual ~Window() = default;
  virtual std::string label() const = 0;

  virtual Status show() = 0;
  // Shows the window without giving it the keyboard focus, whatever input it
  // had before: a plain show of a window once clicked may take the focus.
  virtual Status show_unfocused() = 0;
  virtual Status hide() = 0;
  virtual Status unminimize() = 0;
  virtual Status set_focus() = 0;
  virtual Status set_always_on_top(bool on_top) = 0;
  virtual Status set_size(Size physical) = 0;          // inner size, physical pixels
  virtual Status set_position(Position physical) = 0;  // outer position

  virtual Result<bool> is_visible() = 0;
  virtual Result<double> scale_factor() = 0;
  virtual Result<Position> outer_position() = 0;
  virtual Result<Size> outer_size() = 0;
  virtual Result<Size> inner_size() = 0;
  // nullopt: the window is on no known monitor.
  virtual Result<std::optional<Monitor>> current_monitor() = 0;
  virtual Result<std::optional<Monitor>> primary_monitor() = 0;

  // Runs a script in the window's top frame; sent, not awaited.
  virtual Status eval(const std::string& script) = 0;

  virtual void on_event(WindowEventHandler handler) = 0;
};

using WindowPtr = std::shared_ptr<Window>;

// ---- Tray -----------------------------------------------------------------

struct TrayMenuItem {
  std::string id;  // empty for a separator
  std::string text;
  bool separator = false;
};

enum class TrayButton { Left, Right, Middle };
// The platform reports activations only (StatusNotifierItem Activate and
// SecondaryActivate), each as a click released.
enum class TrayIconEventKind { Click };
enum class TrayButtonState { Down, Up };

struct TrayIconEvent {
  TrayIconEventKind kind = TrayIconEventKind::Click;
  TrayButton button = TrayButton::Left;
  TrayButtonState state = TrayButtonState::Up;
};

struct TrayOptions {
  std::string id;  // "mirvo-tray"
  std::string tooltip;
  std::vector<TrayMenuItem> menu;
  std::vector<uint8_t> icon_png;                            // empty: no image
  std::function<void(const std::string& item_id)> on_menu;  // main thread
  std::function<void(const TrayIconEvent&)> on_icon;        // main thread
};

// ---- Dialogs --------------------------------------------------------------

struct SaveDialogOptions {
  std::string title;
  std::string filter_name;              // "Mirvo 备份"
  std::vector<std::string> extensions;  // {"json"}
  std::string suggested_name;
  std::string owner;  // window label, empty: none
};

// ---- Outbound launches (never through a shell) ------------------------------

class Launcher {
 public:
  virtual ~Launcher() = default;
  // Opens a URI (http/https/file) with the desktop's default handler.
  virtual Status open_uri(const std::string& uri) = 0;
  // Opens a local path with the default handler for its type.
  virtual Status open_path(const std::string& path) = 0;
  // Starts an executable with no arguments, detached.
  virtual Status spawn_program(const std::string& path) = 0;
  // Launches a .desktop entry file as an application.
  virtual Status launch_desktop_file(const std::string& path) = 0;
  // Whether the desktop would run a program to open this existing local
  // file: the content type its default handler is chosen by (from the name,
  // or from the first bytes when the name does not tell) is a program, a
  // script, a desktop entry, or a type whose default handler runs code (Java
  // archives, AppImages, Windows programs and shortcuts through Wine). A file
  // whose type cannot be told counts as one.
  virtual bool opens_as_program(const std::string& path) = 0;
  // Whether a file beginning with these bytes is a program by its content
  // alone, whatever its name says: the type the desktop guesses from the
  // data is one of those above.
  virtual bool holds_program(std::string_view head) = 0;
};

// ---- The system keyring ------------------------------------------------------

// Secrets kept by the desktop's Secret Service, one text per name. Calls wait
// for the service (it may ask the user to unlock the keyring first), so they
// belong on a worker, never on the main loop. An error means the keyring
// could not be reached or refused the call.
// The error of a look-up that found the name's item locked and left it so (the person
// dismissed the unlock prompt).
inline constexpr std::string_view kKeyringStayedLocked = "the keyring stayed locked";

class Keyring {
 public:
  virtual ~Keyring() = default;
  // nullopt: nothing is stored under the name. kKeyringStayedLocked: it is, locked.
  virtual Result<std::optional<std::string>> lookup(const std::string& name) = 0;
  virtual Status store(const std::string& name, const std::string& value) = 0;
  // Removing a name that holds nothing succeeds.
  virtual Status remove(const std::string& name) = 0;
};

// ---- The application --------------------------------------------------------

// The answer to a host command: a JSON result or an error text.
using CommandResult = std::expected<json, std::string>;
// Delivers the answer of one call to the calling page; callable once, from
// any thread. Answers and events go through the main loop in the order they
// were produced, so every event a command emits reaches the pages before the
// command's own answer.
using Responder = std::function<void(CommandResult)>;

class App {
 public:
  virtual ~App() = default;

  // Windows, looked up by label; nullptr when absent.
  virtual WindowPtr get_window(const std::string& label) = 0;
  virtual Result<WindowPtr> create_window(const WindowOptions& options) = 0;

  // Broadcasts an event to every page (payload null for "no payload").
  virtual Status emit(const std::string& event, const json& payload) = 0;

  // Ends the event loop and the process with this code.
  virtual void exit(int code) = 0;

  // The async run time: runs a detached task on one of a fixed number of
  // worker threads. For tasks that do not wait long (window commands).
  virtual void spawn(std::function<void()> task) = 0;
  // Runs a detached task that waits (an HTTP exchange, a save dialog) on a
  // thread of its own, so no number of them holds up spawn()'s workers.
  virtual void spawn_waiting(std::function<void()> task) = 0;
  // Runs fn on the main loop after delay_ms (a timer, not a sleeping thread).
  virtual void run_after(unsigned delay_ms, std::function<void()> fn) = 0;

  virtual Status build_tray(TrayOptions options) = 0;

  // Shows a native save dialog on the main loop, which never waits for it;
  // the calling thread does (call it from a spawn_waiting task). nullopt
  // when the user cancelled.
  virtual Result<std::optional<std::string>> save_dialog(const SaveDialogOptions& options) = 0;

  virtual Launcher& launcher() = 0;

  virtual Keyring& keyring() = 0;

  // Managed state: one value per type, registered once, shared by threads.
  template <class T>
  void manage(std::shared_ptr<T> value) {
    std::lock_guard lock(state_mutex_);
    state_[std::type_index(typeid(T))] = std::move(value);
  }
  template <class T>
  std::shared_ptr<T> state() {
    std::lock_guard lock(state_mutex_);
    auto it = state_.find(std::type_index(typeid(T)));
    if (it == state_.end()) return nullptr;
    return std::any_cast<std::shared_ptr<T>>(it->second);
  }

 private:
  std::mutex state_mutex_;
  std::map<std::type_index, std::any> state_;
};

}  // namespace mirvo::fw
