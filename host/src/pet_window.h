// The desktop pet window: creation, first placement near the bottom-right
// corner of its monitor, the show/hide commands and the close handler.
#pragma once

#include <string_view>

#include "framework/framework.h"

namespace mirvo {

// Evaluated in the pet page before showing it: calls the page's undock hook
// only when the page defines it.
inline constexpr std::string_view kPetUndockScript =
    "window.__MIRVO_PET_UNDOCK__ && window.__MIRVO_PET_UNDOCK__();";

fw::WindowOptions pet_window_options();

// Finds the window "pet" or creates it hidden; a window created here gets
// on_pet_window_event as its event handler.
Result<fw::WindowPtr> ensure_pet_window(fw::App& app);

// The first place of the pet on a monitor (physical pixels, the monitor's
// full rectangle): 42 px from the right edge and 92 px from the bottom,
// never closer than 8 px to the top-left corner. 32-bit wrapping arithmetic,
// signed comparison.
fw::Position pet_first_place(const fw::Monitor& monitor, fw::Size pet_outer);

Status place_pet_window(fw::Window& pet);

fw::CommandResult show_pet_window(fw::App& app);  // sync
fw::CommandResult hide_pet_window(fw::App& app);  // sync

// Close request: hide and announce "mirvo://pet-hidden"; nothing else.
void on_pet_window_event(fw::App& app, fw::Window& pet, const fw::WindowEvent& event);

}  // namespace mirvo
