// The page bridge's protocol: the script injected into our pages, the
// messages they send, the capability check, navigation decisions and the
// pixel arithmetic of windows. No GTK here: the GTK framework, the fake and
// the host tests all link it (library mirvo_fw_core).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "framework/framework.h"
#include "shared_names.h"

namespace mirvo::fw::bridge {

// The origin every page of ours is served from.
inline constexpr std::string_view kScheme = "app";
inline constexpr std::string_view kOrigin = shared::kOrigin;
// The name of the script message handler the injected script posts to.
inline constexpr std::string_view kHandlerName = "mirvo";
// The global function the host calls to deliver an event to a page.
inline constexpr std::string_view kDispatchGlobal = "__MIRVO_DISPATCH__";

// The page-side window operations the bridge knows, in the order the
// `window` object lists them.
const std::vector<std::string>& window_operations();

// The script that defines window.__MIRVO_BRIDGE__ for the window `label`.
// `permissions` is the capability's list as the host holds it; the
// bridge's `window` object offers only the operations it grants, and
// `granted` says whether the capability covers this window at all.
std::string bridge_script(const std::string& label, bool granted,
                          const std::vector<std::string>& permissions);

// The body run with webkit_web_view_call_async_javascript_function to
// deliver one event; it takes the arguments `event` (text) and `payload`
// (the payload's JSON text).
std::string dispatch_body();

// One call from a page.
struct Message {
  enum class Kind { Invoke, Window, Emit };
  Kind kind = Kind::Invoke;
  std::string name;  // command name, window operation or event name
  json args;         // command arguments, operation argument or payload
};

// Reads the text a page posted. Errors name what is wrong.
Result<Message> parse_message(std::string_view text);

// Whether `label` may call the framework operation `permission`
// ("window:setPosition", "event:emit"); the refusal text otherwise.
Status check_capability(const std::string& label, const std::string& permission,
                        const std::vector<std::string>& windows,
                        const std::vector<std::string>& permissions);

// The permission a message needs; nullopt for host commands.
std::optional<std::string> required_permission(const Message& message);

// One window operation with its argument read.
struct WindowCall {
  std::string op;
  std::optional<Position> position;  // setPosition
  std::optional<Size> size;          // setSize
  std::optional<bool> flag;          // setAlwaysOnTop
};
Result<WindowCall> read_window_call(const Message& message);

// The page's view of a monitor: {name, position, size, scaleFactor}.
json monitor_json(const std::optional<Monitor>& monitor);
json position_json(Position position);
json size_json(Size size);

// What a view does when asked to load `uri`.
enum class Navigation { Allow, OpenInBrowser, Refuse };
Navigation classify_navigation(std::string_view uri);
// True when `uri` is a page of ours (app://localhost/...).
bool is_app_uri(std::string_view uri);

// Pixel arithmetic. GTK works in logical pixels; the framework's callers in
// physical ones (logical × scale).
int32_t to_physical(double logical, double scale);   // halves away from zero
int32_t to_logical(int64_t physical, double scale);  // halves away from zero
// The top-left corner that centres `size` in the area at `origin`/`area`.
Position centred(Position origin, Size area, Size size);

// One line of the launch log: {"op":...,"target":...} and a newline.
std::string launch_log_line(std::string_view op, std::string_view target);

}  // namespace mirvo::fw::bridge
