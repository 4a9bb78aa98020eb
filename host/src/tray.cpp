/*
 * Describes the tray icon and its menu and turns their events into window actions. tray_options
 * binds both handlers to the app; revealing or opening a window is handed to app.spawn, while
 * hiding the pet and quitting run directly in the handler.
 */
#include "tray.h"

#include "context.h"
#include "main_window.h"
#include "pet_window.h"
#include "settings_window.h"

namespace mirvo {

fw::TrayOptions tray_options(fw::App& app) {
  fw::TrayOptions o;
  o.id = "mirvo-tray";
  o.tooltip = "棠屿 Mirvo";
  o.menu = {
      {"show_main", "打开棠屿", false}, {"show_pet", "显示桌宠", false},
      {"hide_pet", "隐藏桌宠", false},  {"", "", true},
      {"settings", "设置…", false},     {"", "", true},
      {"quit", "退出棠屿", false},
  };
  o.icon_png = default_icon_png();
  // Both handlers keep a reference to app, which must outlive the tray.
  o.on_menu = [&app](const std::string& id) { on_tray_menu_event(app, id); };
  o.on_icon = [&app](const fw::TrayIconEvent& event) { on_tray_icon_event(app, event); };
  return o;
}

Status build_tray(fw::App& app) { return app.build_tray(tray_options(app)); }

void on_tray_menu_event(fw::App& app, const std::string& id) {
  if (id == "show_main") {
    app.spawn([&app] { (void)reveal_main_window(app); });
  } else if (id == "show_pet") {
    app.spawn([&app] { (void)show_pet_window(app); });
  } else if (id == "hide_pet") {
    (void)hide_pet_window(app);
  } else if (id == "settings") {
    // One task holds both calls, so main is revealed before settings open, and a failed reveal
    // does not stop the second call.
    app.spawn([&app] {
      (void)reveal_main_window(app);
      (void)open_settings_window(app, std::nullopt, std::nullopt);
    });
  } else if (id == "quit") {
    app.exit(0);
  }
}

void on_tray_icon_event(fw::App& app, const fw::TrayIconEvent& event) {
  // Acting on the release alone keeps the press from triggering a second reveal.
  if (event.kind == fw::TrayIconEventKind::Click && event.button == fw::TrayButton::Left &&
      event.state == fw::TrayButtonState::Up)
    app.spawn([&app] { (void)reveal_main_window(app); });
}

}  // namespace mirvo
