/*
 * Creates, docks, shows and hides one small window at the left of the main window, in an open or a
 * narrow collapsed form. The show and collapse commands record the form in the app's shared
 * StickyCollapsed flag, then call dock_sticky_window, which creates the window if needed, reads
 * main's scale, position and size, and passes them to sticky_dock_geometry, plain arithmetic
 * without window calls. redock_sticky takes the form from the window's present width instead of
 * the flag. Main must exist before the window can be created or docked.
 */
#include "sticky_window.h"

#include <cmath>
#include <limits>

#include "open_window.h"
#include "shared_names.h"

namespace mirvo {

namespace {

// Docking constants in logical pixels.
constexpr double kTabInset = 10;  // tab's left edge inside main's outer left edge
// Open, the window starts 10 - 212 = -202 from main's left edge and is 242 wide; collapsed, it
// starts at 10 - 4 = 6 and is 34 wide. Both end 40 inside main, so unless the monitor's edge
// pushes it, the right edge stays put when the form changes.
constexpr double kOpenExtraWidth = 212, kCollapsedExtraWidth = 4;
constexpr double kOpenAboveMiddle = 238, kCollapsedAboveMiddle = 112;
constexpr double kOpenWidth = 242, kOpenHeight = 294;
constexpr double kCollapsedWidth = 34, kCollapsedHeight = 112;
constexpr int32_t kMonitorMargin = 8;

uint32_t physical_length(double logical, double scale) {
  const int32_t v = round_saturating(logical * scale);
  // A negative value cast to unsigned would become a huge length, so it turns into 0.
  return v < 0 ? 0 : static_cast<uint32_t>(v);
}

fw::WindowOptions sticky_window_options() {
  fw::WindowOptions options;
  options.label = "sticky";
  options.page = "sticky.html";
  options.title = "Mirvo Note";
  options.width = kOpenWidth;
  options.height = kOpenHeight;
  options.resizable = false;
  options.decorations = false;
  options.transparent = true;
  options.visible = false;
  options.focused = false;
  options.skip_taskbar = true;
  options.always_on_top = false;
  options.center = false;
  options.owner = "main";
  return options;
}

std::shared_ptr<StickyCollapsed> collapsed_flag(fw::App& app) {
  return app.state<StickyCollapsed>();
}

}  // namespace

StickyDock sticky_dock_geometry(bool collapsed, double scale, fw::Position main_position,
                                fw::Size main_outer, std::optional<int32_t> monitor_x) {
  const int32_t a = round_saturating(kTabInset * scale);
  const int32_t b = round_saturating((collapsed ? kCollapsedExtraWidth : kOpenExtraWidth) * scale);
  const int32_t c =
      round_saturating((collapsed ? kCollapsedAboveMiddle : kOpenAboveMiddle) * scale);

  // Sums are made in 64 bits and then wrapped, because signed 32-bit overflow is undefined. At
  // scale 1.5 with main at 1000: 1000 + 15 - 318 = 697.
  int32_t x = wrap32(int64_t{main_position.x} + wrap32(int64_t{a} - b));
  // With main at 100, scale 1 and the monitor at 0, x would be -102 and is raised to 8. The margin
  // is added unscaled.
  if (monitor_x) x = std::max(x, wrap32(int64_t{*monitor_x} + kMonitorMargin));
  const int32_t half_height = static_cast<int32_t>(main_outer.height / 2);
  const int32_t y = wrap32(int64_t{wrap32(int64_t{main_position.y} - c)} + half_height);

  StickyDock dock;
  dock.size = {physical_length(collapsed ? kCollapsedWidth : kOpenWidth, scale),
               physical_length(collapsed ? kCollapsedHeight : kOpenHeight, scale)};
  dock.position = {x, y};
  return dock;
}

void on_sticky_window_event(fw::App& app, fw::Window& window, const fw::WindowEvent& event) {
  if (event.kind != fw::WindowEventKind::CloseRequested) return;
  (void)window.hide();
  (void)app.emit(std::string(shared::kEventStickyHidden), nullptr);
}

Result<fw::WindowPtr> ensure_sticky_window(fw::App& app) {
  if (fw::WindowPtr existing = app.get_window("sticky")) return existing;
  if (!app.get_window("main")) return fail("主窗口还没有准备好。");
  // The owner is fixed when the window is made, so a failure to attach it
  // comes back as a failed creation.
  auto opened = open_window(app, sticky_window_options(), "无法创建便签窗口：");
  if (!opened) return fail(opened.error());
  fw::WindowPtr window = opened->window;
  // A window that open_window did not create gets no second handler, which would hide and announce
  // twice.
  if (!opened->created) return window;
  // The window holds this handler, so a strong pointer to itself would keep it alive for good. app
  // is captured by reference and must outlive the window.
  window->on_event([&app, weak = std::weak_ptr<fw::Window>(window)](const fw::WindowEvent& event) {
    if (auto w = weak.lock()) on_sticky_window_event(app, *w, event);
  });
  return window;
}

Status dock_sticky_window(fw::App& app, bool collapsed) {
  fw::WindowPtr main = app.get_window("main");
  if (!main) return fail("主窗口还没有准备好。");
  Result<fw::WindowPtr> sticky = ensure_sticky_window(app);
  if (!sticky) return fail(sticky.error());

  Result<double> scale = main->scale_factor();
  if (!scale) return fail("无法读取缩放比例：" + scale.error());
  Result<fw::Position> position = main->outer_position();
  if (!position) return fail("无法读取主窗口位置：" + position.error());
  Result<fw::Size> size = main->outer_size();
  if (!size) return fail("无法读取主窗口尺寸：" + size.error());

  // A failed lookup and a missing monitor both leave this empty: docking goes on without the left
  // limit.
  std::optional<int32_t> monitor_x;
  if (auto monitor = main->current_monitor(); monitor && *monitor)
    monitor_x = (*monitor)->position.x;

  const StickyDock dock = sticky_dock_geometry(collapsed, *scale, *position, *size, monitor_x);
  if (Status st = (*sticky)->set_size(dock.size); !st)
    return fail("无法调整便签尺寸：" + st.error());
  if (Status st = (*sticky)->set_position(dock.position); !st)
    return fail("无法贴靠便签：" + st.error());
  return {};
}

Status redock_sticky(fw::App& app) {
  // Checked first because dock_sticky_window would create a missing window.
  fw::WindowPtr sticky = app.get_window("sticky");
  if (!sticky) return {};
  Result<fw::Size> inner = sticky->inner_size();
  // Collapsed is 34 logical pixels, 136 at scale 4 and still under 140. If the width cannot be
  // read, the window is docked as open.
  const bool collapsed = inner && inner->width < kStickyCollapsedWidthLimit;
  (void)dock_sticky_window(app, collapsed);
  return {};
}

fw::CommandResult show_sticky_window(fw::App& app, std::optional<bool> collapsed_arg) {
  auto flag = collapsed_flag(app);
  // An explicit argument wins, then the remembered form, then open. The choice is stored before
  // the window work, so it stays even if showing fails.
  const bool collapsed = collapsed_arg.value_or(flag ? flag->value.load() : false);
  if (flag) flag->value = collapsed;

  Result<fw::WindowPtr> sticky = ensure_sticky_window(app);
  if (!sticky) return fail(sticky.error());
  if (Status st = dock_sticky_window(app, collapsed); !st) return fail(st.error());
  // Shown beside the panel, never for the keyboard: the panel (or whatever the person works in)
  // keeps the focus, also once a person has clicked in the strip.
  if (Status st = (*sticky)->show_unfocused(); !st) return fail("无法显示便签：" + st.error());
  return json(nullptr);
}

fw::CommandResult hide_sticky_window(fw::App& app) {
  if (fw::WindowPtr sticky = app.get_window("sticky")) (void)sticky->hide();
  return json(nullptr);
}

// Creates a missing window through docking, but leaves it hidden.
fw::CommandResult set_sticky_collapsed(fw::App& app, bool collapsed) {
  if (auto flag = collapsed_flag(app)) flag->value = collapsed;
  if (Status st = dock_sticky_window(app, collapsed); !st) return fail(st.error());
  return json(nullptr);
}

}  // namespace mirvo
