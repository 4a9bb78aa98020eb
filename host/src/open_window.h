// Finding a window by its label, or making it: the one way every feature
// window (main, pet, sticky, settings) comes into being.
#pragma once

#include <string_view>

#include "framework/framework.h"

namespace mirvo {

// A window found or made, and whether this call made it (and so must attach
// its handlers).
struct OpenedWindow {
  fw::WindowPtr window;
  bool created = false;
};

// The window labelled options.label, made from `options` when there is none.
// Two first opens on worker threads (a double click on the tray icon) may
// race: the loser's creation fails, and it takes the winner's window, with
// created false. A creation that fails otherwise reads
// "<failure><the framework's reason>".
Result<OpenedWindow> open_window(fw::App& app, const fw::WindowOptions& options,
                                 std::string_view failure);

}  // namespace mirvo
