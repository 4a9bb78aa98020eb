// The sticky-note window docked against the main window's left edge.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>

#include "framework/basics.h"
#include "framework/framework.h"

namespace mirvo {

// The host's one piece of managed state.
struct StickyCollapsed {
  std::atomic<bool> value{false};
};

fw::CommandResult show_sticky_window(fw::App& app, std::optional<bool> collapsed);  // async
fw::CommandResult hide_sticky_window(fw::App& app);                                 // sync
fw::CommandResult set_sticky_collapsed(fw::App& app, bool collapsed);               // sync
// Docks the sticky window again after the main window moved; a missing
// window is not an error.
Status redock_sticky(fw::App& app);

// The sticky window, created (hidden, owned by "main") when missing.
Result<fw::WindowPtr> ensure_sticky_window(fw::App& app);
// Sizes and places the sticky window against the main window.
Status dock_sticky_window(fw::App& app, bool collapsed);
// Close request → hide and announce "mirvo://sticky-hidden".
void on_sticky_window_event(fw::App& app, fw::Window& window, const fw::WindowEvent& event);

// Where and how large the sticky window goes, in physical pixels.
struct StickyDock {
  fw::Size size;
  fw::Position position;
  bool operator==(const StickyDock&) const = default;
};

// The docking geometry from the main window's scale, outer position and outer
// size, and the left edge of its monitor when known.
StickyDock sticky_dock_geometry(bool collapsed, double scale, fw::Position main_position,
                                fw::Size main_outer, std::optional<int32_t> monitor_x);

// A window narrower than this (physical pixels) counts as collapsed.
inline constexpr uint32_t kStickyCollapsedWidthLimit = 140;

}  // namespace mirvo
