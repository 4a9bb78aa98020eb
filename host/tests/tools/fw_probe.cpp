// A small program on the real GTK/WebKitGTK framework, for the framework's
// end-to-end suite (tests/e2e/framework.test.mjs). It serves two tiny pages
// of its own and offers a few host commands that exercise the bridge,
// windows, events, timers, the save dialog, the launcher and exit.
//
// Windows: "main" (visible, focused, centred), "pet" (hidden, no focus,
// always on top, no taskbar entry, two init scripts) and "outsider" (hidden,
// not in the capability). Usage: fw_probe (no arguments).
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <string>

#include "app.h"
#include "framework/framework.h"
#include "framework/run.h"

using mirvo::json;
namespace fw = mirvo::fw;

namespace {

// Scripts may come from the page's own origin alone, so the probe logic has to be served as
// probe.js; an inline script element in kHtml would be blocked. Inline styles are allowed. The ipc
// entries in connect-src cover requests to the host.
const char* kCsp =
    "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; "
    "img-src 'self' data: blob:; connect-src 'self' ipc: http://ipc.localhost https: http:";

// The relative links resolve to /probe.css and /probe.js, two of the paths config.serve answers,
// so renaming one means changing both places. The label keeps this text unless kJs finds a bridge,
// which makes a missing bridge visible in the window itself.
const char* kHtml = R"(<!doctype html>
<html lang="zh-CN"><head><meta charset="utf-8"><title>probe</title>
<link rel="stylesheet" href="probe.css"></head>
<body><main class="card" data-drag-region>
<p id="label">没有桥</p><button id="child" type="button">按钮</button>
<a id="web" href="https://example.com/x">网页</a>
</main><script src="probe.js"></script></body></html>
)";

// The page background is transparent, so just the card is painted. Its height leaves room for the
// 10px margin above and below: in a viewport 260px high the card is 240px, with padding included
// because of border-box.
const char* kCss =
    R"(html, body { margin: 0; background: transparent; height: 100%; overflow: hidden; }
.card { box-sizing: border-box; height: calc(100% - 20px); margin: 10px; border-radius: 26px;
  background: linear-gradient(#fffdf8, #fdf9f1); box-shadow: 0 8px 18px rgba(54,45,31,.2);
  font: 16px "Noto Sans CJK SC", sans-serif; padding: 24px; color: #2c3a30; }
)";

// State is collected in window.__probe, where an evaluated script can read it. initOrder is a copy
// taken at load, so later changes to __INIT_ORDER__ do not show up. The "stream" and "timer"
// commands emit the first two event names listened for here.
const char* kJs = R"(window.__probe = {
  events: [], ticks: 0, bridgeAtStart: typeof window.__MIRVO_BRIDGE__,
  initOrder: (window.__INIT_ORDER__ || []).slice(),
};
setInterval(() => { window.__probe.ticks += 1; }, 1000);
const bridge = window.__MIRVO_BRIDGE__;
if (bridge) {
  document.getElementById('label').textContent = '窗口 ' + bridge.window.label;
  for (const name of ['probe://tick', 'probe://timer', 'page://hello']) {
    bridge.listen(name, (e) => window.__probe.events.push(e));
  }
}
)";

// Window events grouped by label, in arrival order. Both methods take the mutex, so recording and
// reading may happen on different threads.
struct Recorder {
  std::mutex mutex;
  std::map<std::string, json> events;  // label -> list of event names
  void add(const std::string& label, const std::string& what) {
    std::lock_guard lock(mutex);
    // Indexing creates a null value for a new label, and push_back turns that null into an array,
    // so no set-up is needed per window.
    events[label].push_back(what);
  }
  // Returns a copy built under the lock, so the caller can use it while more events arrive.
  // Starting from an object makes an empty recorder give {} and not null.
  json all() {
    std::lock_guard lock(mutex);
    json out = json::object();
    for (auto& [k, v] : events) out[k] = v;
    return out;
  }
};

Recorder recorder;

// The switch has no default, which lets the compiler warn when an enumerator is added without a
// name here. The "?" after it catches values outside the listed ones.
const char* kind_name(fw::WindowEventKind kind) {
  switch (kind) {
    case fw::WindowEventKind::Moved:
      return "moved";
    case fw::WindowEventKind::Resized:
      return "resized";
    case fw::WindowEventKind::CloseRequested:
      return "close-requested";
    case fw::WindowEventKind::Focused:
      return "focused";
    case fw::WindowEventKind::Unfocused:
      return "unfocused";
    case fw::WindowEventKind::ScaleFactorChanged:
      return "scale";
    case fw::WindowEventKind::Destroyed:
      return "destroyed";
  }
  return "?";
}

// Creates the window and then attaches the recorder to it. Setup and the "create" command both go
// through here, so windows made either way show up in "window_events". An empty Status means
// success.
mirvo::Status make_window(fw::App& app, fw::WindowOptions o) {
  auto w = app.create_window(o);
  if (!w) return mirvo::fail(w.error());
  std::string label = o.label;
  (*w)->on_event([label](const fw::WindowEvent& e) {
    // Moves and resizes are left out, so the recorded list holds just the other kinds and a test
    // can compare it without position or size noise.
    if (e.kind != fw::WindowEventKind::Moved && e.kind != fw::WindowEventKind::Resized) {
      recorder.add(label, kind_name(e.kind));
    }
  });
  return {};
}

// Queries are independent: one that fails leaves its key out, so a missing "visible" differs from
// "visible": false. An unknown label gives null, and so does a window for which no query succeeds,
// because g becomes an object only with its first key.
json geometry(fw::App& app, const std::string& label) {
  auto w = app.get_window(label);
  if (!w) return nullptr;
  json g;
  if (auto v = w->is_visible()) g["visible"] = *v;
  if (auto p = w->outer_position()) g["position"] = {{"x", p->x}, {"y", p->y}};
  if (auto s = w->outer_size()) g["outer"] = {{"width", s->width}, {"height", s->height}};
  if (auto s = w->inner_size()) g["inner"] = {{"width", s->width}, {"height", s->height}};
  if (auto s = w->scale_factor()) g["scale"] = *s;
  // Two layers are checked: m says whether the query worked, *m whether there is a monitor. "work"
  // is a flat array in the order x, y, width, height.
  if (auto m = w->current_monitor(); m && *m) {
    g["monitor"] = {{"name", (*m)->name},
                    {"work",
                     {(*m)->work_position.x, (*m)->work_position.y, (*m)->work_size.width,
                      (*m)->work_size.height}}};
  }
  return g;
}

// A missing key and a value of another type both give an empty string, so {"label": 5} reads the
// same as no label.
std::string text_arg(const json& args, const char* key) {
  auto it = args.find(key);
  return it != args.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Dispatches one command by name. True means the command was taken and is answered either here or
// later from spawned work; false means the name is unknown and respond was not called. Spawned
// lambdas copy what they need from args, as a reference to it could be gone by the time they run,
// but they hold app by reference.
bool handle(fw::App& app, const std::string& name, const json& args, const std::string& caller,
            fw::Responder respond) {
  if (name == "echo") {
    respond(json{{"args", args}, {"caller", caller}});
  } else if (name == "fail") {
    respond(std::unexpected(std::string("探针失败：按要求")));
  } else if (name == "stream") {
    // With the default of 3 the events carry i = 0, 1 and 2, and the reply is sent after the last
    // emit. A count of zero or less emits nothing and still replies.
    int count = args.value("count", 3);
    app.spawn([&app, count, respond] {
      for (int i = 0; i < count; ++i) app.emit("probe://tick", {{"i", i}});
      respond(json{{"count", count}});
    });
  } else if (name == "geometry") {
    std::string label = text_arg(args, "label");
    app.spawn([&app, label, respond] { respond(geometry(app, label)); });
  } else if (name == "window") {
    // One window operation from a worker thread: show, hide, move, focus.
    std::string label = text_arg(args, "label"), op = text_arg(args, "op");
    // A full copy, because which keys are read depends on op and the reading happens on the
    // worker.
    json a = args;
    app.spawn([&app, label, op, a, respond] {
      auto w = app.get_window(label);
      // Returning here keeps the reply to one: the shared respond at the end must not run as well.
      if (!w) return respond(std::unexpected("no window " + label));
      mirvo::Status st;
      if (op == "show")
        st = w->show();
      else if (op == "hide")
        st = w->hide();
      else if (op == "focus")
        st = w->set_focus();
      else if (op == "move")
        st = w->set_position({a.value("x", 0), a.value("y", 0)});
      else if (op == "size")
        st = w->set_size({a.value("width", 100u), a.value("height", 100u)});
      else if (op == "eval")
        st = w->eval(text_arg(a, "script"));
      else
        st = mirvo::fail("unknown op " + op);
      // Success carries no value, so it is answered with null; a failed Status passes its error
      // text on.
      respond(st ? fw::CommandResult(json(nullptr))
                 : fw::CommandResult(std::unexpected(st.error())));
    });
  } else if (name == "create") {
    // Unlike the "window" operations, creation runs directly in the handler and not in spawned
    // work.
    fw::WindowOptions o;
    o.label = text_arg(args, "label");
    o.page = "probe.html";
    o.title = "Probe " + o.label;
    o.width = 300;
    o.height = 200;
    auto st = make_window(app, o);
    respond(st ? fw::CommandResult(json(nullptr)) : fw::CommandResult(std::unexpected(st.error())));
  } else if (name == "window_events") {
    respond(recorder.all());
  } else if (name == "timer") {
    unsigned ms = args.value("ms", 10u);
    // The reply confirms that the timer was set, not that it fired; the event comes separately and
    // repeats ms so it can be matched to its request.
    app.run_after(ms, [&app, ms] { app.emit("probe://timer", {{"ms", ms}}); });
    respond(json(nullptr));
  } else if (name == "save") {
    app.spawn([&app, respond] {
      fw::SaveDialogOptions o{"保存备份", "Mirvo 备份", {"json"}, "mirvo-backup.json", "main"};
      auto r = app.save_dialog(o);
      if (!r) return respond(std::unexpected(r.error()));
      // r holds an error or an optional path. An empty optional is answered with null, which keeps
      // "no file chosen" apart from a failed dialog.
      respond(*r ? json(**r) : json(nullptr));
    });
  } else if (name == "launch") {
    std::string op = text_arg(args, "op"), target = text_arg(args, "target");
    auto& l = app.launcher();
    // The last case is the fallback: any op other than the three named ones, a missing one
    // included, goes to launch_desktop_file.
    mirvo::Status st = op == "open_uri"        ? l.open_uri(target)
                       : op == "open_path"     ? l.open_path(target)
                       : op == "spawn_program" ? l.spawn_program(target)
                                               : l.launch_desktop_file(target);
    respond(st ? fw::CommandResult(json(nullptr)) : fw::CommandResult(std::unexpected(st.error())));
  } else if (name == "quit") {
    int code = args.value("code", 0);
    app.spawn([&app, code] { app.exit(code); });
    respond(json(nullptr));
  } else {
    return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  fw::AppConfig config;
  config.identifier = "com.mirvo.probe";
  config.product_name = "Mirvo";
  config.version = "0.9.2";
  config.serve = [](const std::string& path) -> fw::PageResponse {
    // Paths are matched exactly, leading slash included. The policy header goes with the HTML
    // because it governs the document and what that document loads.
    if (path == "/probe.html")
      return {200, "text/html", kHtml, {{"Content-Security-Policy", kCsp}}};
    if (path == "/probe.js") return {200, "text/javascript", kJs, {}};
    if (path == "/probe.css") return {200, "text/css", kCss, {}};
    return {404, "text/plain", "Not Found", {}};
  };
  config.capability_windows = {"main", "pet"};
  config.capability_permissions = {
      "window:close",          "window:hide",      "window:show",           "window:setFocus",
      "window:setPosition",    "window:setSize",   "window:setAlwaysOnTop", "window:startDragging",
      "window:currentMonitor", "window:isVisible", "window:outerPosition",  "window:outerSize",
      "window:scaleFactor",    "event:emit",       "event:listen",          "event:unlisten"};
  config.command_handler = handle;
  // A forwarded "--quit=N" ends this instance with code N (from a worker
  // thread, as async commands do); anything else is announced to the pages.
  config.on_second_instance = [](fw::App& app, const std::vector<std::string>& args,
                                 const std::string&) {
    for (const auto& a : args) {
      // rfind with position 0 tests for a prefix. The 7 skips "--quit=", so "--quit=3" gives 3,
      // and text that is not a number gives 0. The first match wins and its return skips the
      // announcement below.
      if (a.rfind("--quit=", 0) == 0) {
        int code = std::atoi(a.c_str() + 7);
        app.spawn([&app, code] { app.exit(code); });
        return;
      }
    }
    // This shares its event name with the "timer" command but sends a plain string and not an
    // object with ms, so listeners tell them apart by payload.
    app.emit("probe://timer", "second-instance");
  };
  // Windows are created in the order main, pet, outsider. The first failure is returned at once
  // and the later windows are not created.
  config.setup = [](fw::App& app) -> mirvo::Status {
    fw::WindowOptions main;
    main.label = "main";
    main.page = "probe.html";
    main.title = "Probe main";
    main.width = 480;
    main.height = 360;
    main.center = true;
    if (auto st = make_window(app, main); !st) return st;
    fw::WindowOptions pet;
    pet.label = "pet";
    pet.page = "probe.html";
    pet.title = "Probe pet";
    pet.width = 220;
    pet.height = 260;
    pet.visible = false;
    pet.focused = false;
    pet.always_on_top = true;
    pet.skip_taskbar = true;
    // The first script creates the array the second appends to, so the second would throw if it
    // ran first. The "first:" entry also records whether the bridge already existed at that
    // moment, for example "first:object" or "first:undefined".
    pet.init_scripts = {"window.__INIT_ORDER__ = ['first:' + typeof window.__MIRVO_BRIDGE__];",
                        "window.__INIT_ORDER__.push('second');"};
    if (auto st = make_window(app, pet); !st) return st;
    // Copied from pet, so size, page, title and the hidden, unfocused state carry over, and a
    // change to pet above changes this window too. With its scripts cleared, its page reports an
    // empty initOrder.
    fw::WindowOptions outsider = pet;
    outsider.label = "outsider";
    outsider.init_scripts.clear();
    outsider.always_on_top = false;
    return make_window(app, outsider);
  };
  // Has to run before the next line, which moves config away.
  mirvo::apply_environment(config, [](const char* name) { return std::getenv(name); });
  // A return from here is treated as a failure: the error is printed and the exit code is 101.
  // Chosen exit codes go through app.exit instead.
  fw::RunError error = fw::run_application(std::move(config), argc, argv);
  std::fprintf(stderr, "fw_probe: %s\n", error.text.c_str());
  return 101;
}
