/*
 * Defines what pages and host say to each other, and the pure calculations around it.
 * bridge_script produces the page's side, which posts JSON text; parse_message turns such text
 * into a Message, required_permission names the permission it needs, check_capability tests that
 * against the granted lists, and read_window_call checks a window operation's arguments. Events
 * travel the other way through dispatch_body, which calls the function the script installed. The
 * rest builds JSON answers, sorts navigation targets and converts window geometry; no function
 * here touches a window.
 */
#include "framework/bridge_protocol.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "framework/basics.h"

namespace mirvo::fw::bridge {

namespace {

// Out-of-range numbers are refused, not clipped: 3000000000 is an error, while 10.5 is accepted
// and becomes 11. After the range test round_saturating has nothing left to saturate.
Result<int32_t> read_int(const json& object, const char* key, const std::string& op) {
  auto it = object.find(key);
  if (it == object.end() || !it->is_number()) {
    return fail(op + " needs a number `" + key + "`");
  }
  double v = it->get<double>();
  if (!std::isfinite(v) || v < std::numeric_limits<int32_t>::min() ||
      v > std::numeric_limits<int32_t>::max()) {
    return fail(op + ": `" + key + "` is out of range");
  }
  return round_saturating(v);
}

}  // namespace

// Both sides share this list: the script makes one method for each granted name, and
// read_window_call refuses names that are not in it. A new operation also needs its "window:"
// permission, and a branch in read_window_call if it takes arguments.
const std::vector<std::string>& window_operations() {
  static const std::vector<std::string> ops = {
      "isVisible",      "show",        "hide",       "close",         "setFocus",
      "setAlwaysOnTop", "setPosition", "setSize",    "startDragging", "currentMonitor",
      "outerPosition",  "outerSize",   "scaleFactor"};
  return ops;
}

std::string bridge_script(const std::string& label, bool granted,
                          const std::vector<std::string>& permissions) {
  std::string script;
  script += "(function () {\n'use strict';\n";
  // Subframes are left without a bridge, and running the script twice in one page keeps the first
  // one with its listeners.
  script += "if (window.top !== window || window.__MIRVO_BRIDGE__) return;\n";
  script += "if (location.protocol !== 'app:' || location.host !== 'localhost') return;\n";
  script += "const handlers = window.webkit && window.webkit.messageHandlers;\n";
  script += "const channel = handlers && handlers." + std::string(kHandlerName) + ";\n";
  script += "if (!channel) return;\n";
  // Values are inserted as JSON text, which quotes and escapes them, so a quote in a label cannot
  // end the JavaScript string.
  script += "const LABEL = " + dump_json(label) + ";\n";
  script += "const GRANTED = " + std::string(granted ? "true" : "false") + ";\n";
  script += "const PERMS = new Set(" + dump_json(permissions) + ");\n";
  script += "const OPS = " + dump_json(window_operations()) + ";\n";
  // In the script below, post rejects with plain text whether the channel throws or refuses. An
  // operation without permission is missing from the window object, so drag regions do nothing
  // where startDragging is not granted. listen is checked in the page, while invoke and emit are
  // posted without a check there. dispatch walks a copy of the listeners, so a handler may add or
  // remove some during the round, and a handler's exception is rethrown from a timer so that the
  // others still run.
  script += R"JS(
const allowed = (p) => GRANTED && PERMS.has(p);
const refusal = (p) => 'Permission ' + p + ' is not granted to window "' + LABEL + '"';
const unwrap = (e) => (e && typeof e.message === 'string' ? e.message : String(e));
const post = (msg) => {
  let sent;
  try {
    sent = channel.postMessage(JSON.stringify(msg));
  } catch (e) {
    return Promise.reject(unwrap(e));
  }
  return Promise.resolve(sent).then(
    (answer) => (typeof answer === 'string' ? JSON.parse(answer) : null),
    (e) => Promise.reject(unwrap(e)));
};
const listeners = new Map();
let nextId = 1;
const dispatch = (event, payloadText) => {
  for (const entry of Array.from(listeners.values())) {
    if (entry.event !== event) continue;
    let payload = null;
    try { payload = JSON.parse(payloadText); } catch (e) { payload = null; }
    try { entry.handler({ event, payload }); } catch (e) { setTimeout(() => { throw e; }); }
  }
};
const win = { label: LABEL };
for (const op of OPS) {
  if (!allowed('window:' + op)) continue;
  win[op] = (arg) => post({ kind: 'window', op, args: arg === undefined ? null : arg });
}
const bridge = {
  invoke(command, args = {}) {
    return post({ kind: 'invoke', command: String(command), args: args == null ? {} : args });
  },
  listen(event, handler) {
    if (!allowed('event:listen')) return Promise.reject(refusal('event:listen'));
    if (typeof handler !== 'function') return Promise.reject('listen needs a handler function');
    const id = nextId++;
    listeners.set(id, { event: String(event), handler });
    return Promise.resolve(() => { listeners.delete(id); });
  },
  emit(event, payload) {
    return post({ kind: 'emit', event: String(event), payload: payload === undefined ? null : payload });
  },
  window: Object.freeze(win),
};
Object.defineProperty(window, ')JS" +
            std::string(kDispatchGlobal) + R"JS(', { value: dispatch });
Object.defineProperty(window, '__MIRVO_BRIDGE__', { value: Object.freeze(bridge), enumerable: true });
// Markup drag regions: a primary-button press anywhere inside an element
// carrying data-drag-region (its text, its children) moves the window, unless
// it lands on a control or inside one, which keeps its own press.
const dragControls = 'button, input, select, textarea, a[href]';
document.addEventListener('mousedown', (e) => {
  if (e.button !== 0 || !win.startDragging) return;
  const t = e.target;
  if (!t || typeof t.closest !== 'function' || !t.closest('[data-drag-region]')) return;
  if (t.closest(dragControls) || t.isContentEditable) return;
  e.preventDefault();
  win.startDragging().catch(() => {});
}, true);
})();
)JS";
  return script;
}

// The text of a function body that expects event and payload as parameters; payload must be JSON
// text, since the page's dispatch parses it. The typeof test makes it do nothing in a page where
// the script did not install itself.
std::string dispatch_body() {
  return "const d = window." + std::string(kDispatchGlobal) +
         ";\nif (typeof d === 'function') d(event, payload);\nreturn null;";
}

Result<Message> parse_message(std::string_view text) {
  // Measured on the text, before anything recursive (a copy, a dump) can
  // meet the value.
  if (json_nesting_depth(text) > kMaxJsonDepth) {
    return fail("Malformed bridge message: lists and objects nest deeper than " +
                std::to_string(kMaxJsonDepth) + " levels");
  }
  // With exceptions turned off, a syntax error gives a discarded value, tested on the next line.
  json value = json::parse(text, nullptr, false);
  if (value.is_discarded() || !value.is_object()) {
    return fail("Malformed bridge message: expected a JSON object");
  }
  auto kind = value.find("kind");
  if (kind == value.end() || !kind->is_string()) {
    return fail("Malformed bridge message: no `kind`");
  }
  // Refuses a missing, non-string or empty field alike, so a parsed message always has a name.
  auto text_field = [&](const char* key) -> Result<std::string> {
    auto it = value.find(key);
    if (it == value.end() || !it->is_string() || it->get_ref<const std::string&>().empty()) {
      return fail(std::string("Malformed bridge message: `") + key +
                  "` must be a non-empty string");
    }
    return it->get<std::string>();
  };
  // Moves the value out and leaves a null behind, so each key may be taken only once. The kind
  // string referred to below is not affected.
  auto field = [&](const char* key) {
    auto it = value.find(key);
    return it == value.end() ? json(nullptr) : std::move(*it);
  };
  Message m;
  const std::string& k = kind->get_ref<const std::string&>();
  if (k == "invoke") {
    auto name = text_field("command");
    if (!name) return fail(name.error());
    m.kind = Message::Kind::Invoke;
    m.name = *name;
    m.args = field("args");
    // A command without arguments may leave args out or send null; handlers then see an empty
    // object. A list or a plain value is refused.
    if (m.args.is_null()) m.args = json::object();
    if (!m.args.is_object()) {
      return fail("invalid args for command " + m.name + ": expected an object of named arguments");
    }
  } else if (k == "window") {
    auto op = text_field("op");
    if (!op) return fail(op.error());
    m.kind = Message::Kind::Window;
    m.name = *op;
    // Left unchecked here, because the expected shape depends on the operation; read_window_call
    // tests it.
    m.args = field("args");
  } else if (k == "emit") {
    auto event = text_field("event");
    if (!event) return fail(event.error());
    m.kind = Message::Kind::Emit;
    m.name = *event;
    m.args = field("payload");
  } else {
    return fail("Malformed bridge message: unknown kind " + k);
  }
  return m;
}

// Both the label and the permission must match an entry exactly; there are no wildcards. The
// wording equals the script's own refusal, so a page sees the same text from either side.
Status check_capability(const std::string& label, const std::string& permission,
                        const std::vector<std::string>& windows,
                        const std::vector<std::string>& permissions) {
  bool window_ok = std::find(windows.begin(), windows.end(), label) != windows.end();
  bool permission_ok =
      std::find(permissions.begin(), permissions.end(), permission) != permissions.end();
  if (window_ok && permission_ok) return {};
  return fail("Permission " + permission + " is not granted to window \"" + label + "\"");
}

std::optional<std::string> required_permission(const Message& message) {
  switch (message.kind) {
    case Message::Kind::Invoke:
      // No permission is named for commands, so a caller that relies on this function alone lets
      // an invoke through from any window.
      return std::nullopt;
    case Message::Kind::Window:
      // The operation name has not been checked yet: an unknown one gives a permission string too
      // and is refused by read_window_call.
      return "window:" + message.name;
    case Message::Kind::Emit:
      return std::string("event:emit");
  }
  return std::nullopt;
}

// Only the three operations with branches below look at their arguments; for the others args is
// ignored. The optional parts of the result are filled just for the operation they belong to.
Result<WindowCall> read_window_call(const Message& message) {
  const std::string& op = message.name;
  const auto& known = window_operations();
  if (std::find(known.begin(), known.end(), op) == known.end()) {
    return fail("Unknown window operation " + op);
  }
  WindowCall call;
  call.op = op;
  const json& a = message.args;
  if (op == "setPosition") {
    if (!a.is_object()) return fail("setPosition needs {x, y}");
    auto x = read_int(a, "x", op);
    if (!x) return fail(x.error());
    auto y = read_int(a, "y", op);
    if (!y) return fail(y.error());
    call.position = Position{*x, *y};
  } else if (op == "setSize") {
    if (!a.is_object()) return fail("setSize needs {width, height}");
    auto w = read_int(a, "width", op);
    if (!w) return fail(w.error());
    auto h = read_int(a, "height", op);
    if (!h) return fail(h.error());
    // Tested after rounding, so a width of 0.4 has become 0 and is refused. It also keeps negative
    // values away from the unsigned casts.
    if (*w <= 0 || *h <= 0) return fail("setSize needs a positive width and height");
    call.size = Size{static_cast<uint32_t>(*w), static_cast<uint32_t>(*h)};
  } else if (op == "setAlwaysOnTop") {
    if (!a.is_boolean()) return fail("setAlwaysOnTop needs true or false");
    call.flag = a.get<bool>();
  }
  return call;
}

json position_json(Position position) { return {{"x", position.x}, {"y", position.y}}; }

json size_json(Size size) { return {{"height", size.height}, {"width", size.width}}; }

json monitor_json(const std::optional<Monitor>& monitor) {
  // No monitor becomes JSON null rather than an error.
  if (!monitor) return nullptr;
  return {{"name", monitor->name},
          {"position", position_json(monitor->position)},
          {"scaleFactor", monitor->scale_factor},
          {"size", size_json(monitor->size)}};
}

// The character after the origin must end the host part. A bare prefix test would also accept a
// longer host name that merely begins with the app's.
bool is_app_uri(std::string_view uri) {
  constexpr std::string_view prefix = kOrigin;
  if (!uri.starts_with(prefix)) return false;
  if (uri.size() == prefix.size()) return true;
  char next = uri[prefix.size()];
  return next == '/' || next == '?' || next == '#';
}

// The app's own pages are tested first. Web addresses match with their scheme in any letter case,
// and whatever is left, such as a file: address, is refused.
Navigation classify_navigation(std::string_view uri) {
  if (is_app_uri(uri) || uri == "about:blank") return Navigation::Allow;
  if (starts_with_ascii_nocase(uri, "http://") || starts_with_ascii_nocase(uri, "https://")) {
    return Navigation::OpenInBrowser;
  }
  return Navigation::Refuse;
}

int32_t to_physical(double logical, double scale) {
  // Written as a negation so that NaN is caught along with zero and negative scales; all of them
  // count as 1.
  if (!(scale > 0)) scale = 1;
  return round_saturating(logical * scale);
}

// Rounding makes the way back inexact for some values: at scale 1.25, 101 logical pixels become
// 126 physical, and 126 / 1.25 = 100.8 rounds to 101 again, but 125 and 126 physical give 100 and
// 101.
int32_t to_logical(int64_t physical, double scale) {
  if (!(scale > 0)) scale = 1;
  return round_saturating(static_cast<double>(physical) / scale);
}

Position centred(Position origin, Size area, Size size) {
  // Widened to 64 bits before subtracting, so an area smaller than the window gives a negative
  // offset instead of wrapping. An area 1920 wide at x 0 with a window of 400 gives 760; an area
  // of 800 with a window of 1001 gives -201 / 2 = -100, as division drops the fraction.
  int64_t x = origin.x + (static_cast<int64_t>(area.width) - size.width) / 2;
  int64_t y = origin.y + (static_cast<int64_t>(area.height) - size.height) / 2;
  return {static_cast<int32_t>(x), static_cast<int32_t>(y)};
}

std::string launch_log_line(std::string_view op, std::string_view target) {
  json line = {{"op", std::string(op)}, {"target", std::string(target)}};
  // JSON escapes any line break inside the target, so each entry stays on one line.
  return dump_json(line) + "\n";
}

}  // namespace mirvo::fw::bridge
