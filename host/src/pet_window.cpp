/*
 * Keeps one window labelled "pet" that is made hidden on first need and afterwards only shown or
 * hidden. ensure_pet_window is the way in: it reuses the window or creates it and attaches the
 * close handler, and show_pet_window builds on it. Placement is a separate step, place_pet_window,
 * which showing does not run.
 */
#include "pet_window.h"

#include <algorithm>

#include "framework/basics.h"
#include "open_window.h"
#include "shared_names.h"

namespace mirvo {

fw::WindowOptions pet_window_options() {
  fw::WindowOptions o;
  o.label = "pet";
  o.page = "pet.html";
  o.title = "Mirvo";
  o.width = 220;
  o.height = 260;
  o.visible = false;
  o.focused = false;
  o.skip_taskbar = true;
  o.always_on_top = true;  // frameless, fixed size, transparent: the defaults
  return o;
}

Result<fw::WindowPtr> ensure_pet_window(fw::App& app) {
  auto opened = open_window(app, pet_window_options(), "无法创建桌宠窗口：");
  if (!opened) return fail(opened.error());
  fw::WindowPtr pet = opened->window;
  // A reused window already has its handler; attaching another here would announce each close
  // twice.
  if (!opened->created) return pet;
  // Every pet window carries the close handler, whichever operation made it.
  std::weak_ptr<fw::Window> weak = pet;
  pet->on_event([&app, weak](const fw::WindowEvent& event) {
    if (auto self = weak.lock()) on_pet_window_event(app, *self, event);
  });
  return pet;
}

fw::Position pet_first_place(const fw::Monitor& m, fw::Size pet) {
  const int32_t mw = wrap32(m.size.width);
  const int32_t mh = wrap32(m.size.height);
  const int32_t pw = wrap32(pet.width);
  const int32_t ph = wrap32(pet.height);
  // The subtraction is done in 64 bits and then wrapped, so it cannot overflow a signed int. A
  // 220x260 pet on a 1920x1080 monitor at 0,0 lands at x = 1920 - 220 - 42 = 1658 and y = 1080 -
  // 260 - 92 = 728. On a monitor 200 wide, x would be -62, so the margin of 8 wins.
  const int32_t x =
      std::max(wrap32(int64_t{m.position.x} + mw - pw - 42), wrap32(int64_t{m.position.x} + 8));
  const int32_t y =
      std::max(wrap32(int64_t{m.position.y} + mh - ph - 92), wrap32(int64_t{m.position.y} + 8));
  return {x, y};
}

Status place_pet_window(fw::Window& pet) {
  auto current = pet.current_monitor();
  if (!current) return fail("无法读取屏幕信息：" + current.error());
  std::optional<fw::Monitor> monitor = *current;
  // A successful answer may still name no monitor; only then is the primary one tried, while a
  // failed query has already returned.
  if (!monitor) {
    auto primary = pet.primary_monitor();
    if (!primary || !*primary) return fail("没有找到可用屏幕。");
    monitor = **primary;
  }
  auto size = pet.outer_size();
  if (!size) return fail("无法读取桌宠尺寸：" + size.error());
  if (auto moved = pet.set_position(pet_first_place(*monitor, *size)); !moved)
    return fail("无法定位桌宠：" + moved.error());
  return {};
}

fw::CommandResult show_pet_window(fw::App& app) {
  auto pet = ensure_pet_window(app);
  if (!pet) return fail(pet.error());
  (void)(*pet)->eval(std::string(kPetUndockScript));
  if (auto shown = (*pet)->show(); !shown) return fail("无法显示桌宠：" + shown.error());
  (void)(*pet)->set_always_on_top(true);
  return json(nullptr);
}

fw::CommandResult hide_pet_window(fw::App& app) {
  auto pet = app.get_window("pet");
  // With no pet window there is nothing to hide, so this counts as success and creates none.
  if (!pet) return json(nullptr);
  if (auto hidden = pet->hide(); !hidden) return fail("无法隐藏桌宠：" + hidden.error());
  return json(nullptr);
}

void on_pet_window_event(fw::App& app, fw::Window& pet, const fw::WindowEvent& event) {
  if (event.kind != fw::WindowEventKind::CloseRequested) return;
  (void)pet.hide();
  (void)app.emit(std::string(shared::kEventPetHidden), json(nullptr));
}

}  // namespace mirvo
