/*
 * Opens the settings window on a chosen tab and field, creating it once and reusing it later,
 * since a close request only hides it. Both names end up inside single-quoted JavaScript strings,
 * so open_settings_window filters them before any script is built. A new window receives them
 * through its startup script, with the tab applied again by a timer; an existing one receives them
 * through the reopen script. The file chooser titles are independent of this.
 */
#include "settings_window.h"

#include <algorithm>

#include "open_window.h"

namespace mirvo {

namespace {

constexpr unsigned kLaterTabDelayMs = 420;

// Compares ranges directly instead of calling isalnum, which depends on the locale and is
// undefined for negative char values.
bool is_ascii_alnum(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
}

fw::WindowOptions settings_window_options(const std::string& startup_script) {
  fw::WindowOptions options;
  options.label = "settings";
  options.page = "index.html";
  options.title = "棠屿设置";
  options.width = 940;
  options.height = 690;
  options.min_width = 760;
  options.min_height = 560;
  options.resizable = false;
  options.decorations = false;
  options.transparent = true;
  options.center = true;
  options.visible = true;
  options.always_on_top = false;
  options.skip_taskbar = false;
  options.init_scripts = {startup_script};
  return options;
}

}  // namespace

// Quotes, backslashes and the bytes of non-ASCII letters are dropped, not replaced: "my-tab'"
// becomes "mytab". The result can be empty.
std::string sanitize_settings_tab(std::string_view tab) {
  std::string out;
  for (char c : tab)
    if (is_ascii_alnum(c)) out += c;
  return out;
}

std::string sanitize_settings_focus(std::string_view focus) {
  std::string out;
  for (char c : focus)
    if (is_ascii_alnum(c) || c == '-' || c == '_') out += c;
  return out;
}

// Nothing is escaped here: a quote in either value would end the string early, so both must come
// from the sanitize functions.
std::string settings_startup_script(const std::string& tab, const std::string& focus) {
  return "window.__MIRVO_SETTINGS_MODE__ = true; window.__MIRVO_SETTINGS_TAB__ = '" + tab +
         "'; window.__MIRVO_SETTINGS_FOCUS__ = '" + focus + "';";
}

// Each hook is called only if the page has defined it. An empty focus is still passed on, as ''.
std::string settings_reopen_script(const std::string& tab, const std::string& focus) {
  return "window.__MIRVO_OPEN_SETTINGS_TAB__ && window.__MIRVO_OPEN_SETTINGS_TAB__('" + tab +
         "'); window.__MIRVO_FOCUS_SETTING__ && window.__MIRVO_FOCUS_SETTING__('" + focus + "');";
}

std::string settings_tab_script(const std::string& tab) {
  return "window.__MIRVO_OPEN_SETTINGS_TAB__ && window.__MIRVO_OPEN_SETTINGS_TAB__('" + tab + "');";
}

void on_settings_window_event(fw::Window& window, const fw::WindowEvent& event) {
  if (event.kind == fw::WindowEventKind::CloseRequested) (void)window.hide();
}

void open_settings_tab_later(fw::App& app, fw::WindowPtr window, std::string tab) {
  // The callback owns a shared pointer, so the window object lives at least until the timer has
  // run. Only the tab is repeated, not the focus.
  app.run_after(kLaterTabDelayMs, [window = std::move(window), tab = std::move(tab)] {
    (void)window->eval(settings_tab_script(tab));
  });
}

fw::CommandResult open_settings_window(fw::App& app, const std::optional<std::string>& tab_arg,
                                       const std::optional<std::string>& focus_arg) {
  std::string tab = sanitize_settings_tab(tab_arg.value_or("pet"));
  // Covers a tab given but filtered down to nothing: "设置" leaves an empty string and opens "pet",
  // just as a missing argument does.
  if (tab.empty()) tab = "pet";
  const std::string focus = focus_arg ? sanitize_settings_focus(*focus_arg) : std::string();

  auto bring_forward = [&](fw::Window& existing) {
    (void)existing.show();
    (void)existing.unminimize();
    (void)existing.set_always_on_top(false);
    (void)existing.set_focus();
    (void)existing.eval(settings_reopen_script(tab, focus));
    return json(nullptr);
  };
  fw::WindowOptions options = settings_window_options(settings_startup_script(tab, focus));
  // The owner is fixed when the window is made, so a failure to attach it
  // comes back as a failed creation.
  if (app.get_window("main")) options.owner = "main";
  auto opened = open_window(app, options, "无法打开设置窗口：");
  if (!opened) return fail(opened.error());
  // The options, startup script included, serve only a newly created window, so an existing one
  // must be told the tab and focus by script.
  if (!opened->created) return bring_forward(*opened->window);
  fw::WindowPtr window = opened->window;
  // The handler holds the window weakly: the window owns its handlers.
  window->on_event([weak = std::weak_ptr<fw::Window>(window)](const fw::WindowEvent& event) {
    if (auto w = weak.lock()) on_settings_window_event(*w, event);
  });
  (void)window->set_always_on_top(false);
  (void)window->set_focus();
  open_settings_tab_later(app, window, tab);
  return json(nullptr);
}

std::string file_chooser_title(const std::vector<std::string>& mime_types) {
  // The backup input accepts "application/json"; the pet's image input
  // image types only.
  if (mime_types.size() == 1 && mime_types[0] == "application/json") return "导入备份";
  // all_of is true for an empty list, hence the separate check. "image/png" with "image/webp"
  // gives "上传形象"; "image/png" with "application/json" gives "选择文件".
  const bool images = !mime_types.empty() &&
                      std::all_of(mime_types.begin(), mime_types.end(),
                                  [](const auto& type) { return type.starts_with("image/"); });
  return images ? "上传形象" : "选择文件";
}

}  // namespace mirvo
