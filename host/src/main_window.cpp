#include "main_window.h"

#include "open_window.h"
#include "pet_window.h"
#include "shared_names.h"
#include "sticky_window.h"

namespace mirvo {

fw::WindowOptions main_window_options() {
  fw::WindowOptions o;
  o.label = "main";
  o.page = "index.html";
  o.title = "棠屿 MIRVO";
  o.width = 520;
  o.height = 720;
  o.center = true;  // frameless, fixed size, transparent: the defaults
  // The focus is taken by an explicit request only, so a reveal for a reminder can leave
  // the keyboard with the window that has it.
  o.focused = false;
  return o;
}

Status reveal_main_window(fw::App& app, bool focus) {
  auto opened = open_window(app, main_window_options(), "无法创建主窗口：");
  if (!opened) return fail(opened.error());
  fw::WindowPtr main = opened->window;
  if (opened->created)
    main->on_event([&app](const fw::WindowEvent& event) { on_main_window_event(app, event); });
  if (!focus) {
    // Shown for a reminder while the person works elsewhere: kept above the other windows
    // (the page drops that once its bubble has gone), since a window manager may put a
    // window that takes no focus below the focused one and ignore its request to be raised.
    (void)main->set_always_on_top(true);
    if (auto shown = main->show_unfocused(); !shown)
      return fail("无法显示主窗口：" + shown.error());
    (void)main->unminimize();
  } else {
    if (auto shown = main->show(); !shown) return fail("无法显示主窗口：" + shown.error());
    (void)main->unminimize();
    (void)main->set_always_on_top(false);
    (void)main->set_focus();
  }
  (void)app.emit(std::string(shared::kEventMainShown), json(nullptr));
  return {};
}

fw::CommandResult show_main_window(fw::App& app, bool focus) {
  if (auto revealed = reveal_main_window(app, focus); !revealed) return fail(revealed.error());
  return json(nullptr);
}

fw::CommandResult hide_main_to_pet(fw::App& app) {
  if (auto settings = app.get_window("settings")) {
    (void)settings->set_focus();
    (void)settings->hide();
  }
  if (auto sticky = app.get_window("sticky")) (void)sticky->hide();
  if (auto main = app.get_window("main")) {
    (void)main->set_focus();
    (void)main->hide();
  }
  auto pet = ensure_pet_window(app);
  if (!pet) return fail(pet.error());
  (void)(*pet)->show();
  (void)(*pet)->set_always_on_top(true);
  (void)app.emit(std::string(shared::kEventMainHidden), json(nullptr));
  return json(nullptr);
}

fw::CommandResult toggle_main_window(fw::App& app) {
  bool visible = false;
  if (auto main = app.get_window("main")) {
    auto answer = main->is_visible();
    visible = answer && *answer;  // a failed question counts as hidden
  }
  if (visible) {
    if (auto hidden = hide_main_to_pet(app); !hidden) return hidden;
    return json(false);
  }
  if (auto revealed = reveal_main_window(app); !revealed) return fail(revealed.error());
  return json(true);
}

void on_main_window_event(fw::App& app, const fw::WindowEvent& event) {
  switch (event.kind) {
    case fw::WindowEventKind::Moved:
      (void)redock_sticky(app);
      break;
    case fw::WindowEventKind::CloseRequested:
      (void)hide_main_to_pet(app);
      break;
    default:
      break;
  }
}

}  // namespace mirvo
