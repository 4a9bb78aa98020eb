// The sticky-note window docked against the main window's left edge.
#pragma once

#include <atomic>
#include <optional>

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

}  // namespace mirvo
