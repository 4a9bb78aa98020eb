// The main panel's window: reveal, hide to the pet, toggle, and its events.
#pragma once

#include "framework/framework.h"

namespace mirvo {

fw::WindowOptions main_window_options();

// Creates "main" on first use, shows, unminimizes, clears always-on-top,
// focuses it and announces "mirvo://main-shown". With `focus` false (a
// reminder's reveal) it is kept above the other windows instead and shown
// without taking the keyboard focus; the page drops the keep-above later.
Status reveal_main_window(fw::App& app, bool focus = true);

// async; {focus: false} shows the panel without taking the keyboard focus
fw::CommandResult show_main_window(fw::App& app, bool focus = true);
fw::CommandResult toggle_main_window(fw::App& app);  // async: true revealed, false hid
fw::CommandResult hide_main_to_pet(fw::App& app);    // sync

// Moved: re-dock the sticky window; close request: hide to the pet.
void on_main_window_event(fw::App& app, const fw::WindowEvent& event);

}  // namespace mirvo
