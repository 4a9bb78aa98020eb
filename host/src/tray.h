// The tray icon and its seven-entry menu.
#pragma once

#include <string>

#include "framework/framework.h"

namespace mirvo {

// The tray's options: id "mirvo-tray", tooltip, menu, handlers bound to app,
// the embedded icon when there is one.
fw::TrayOptions tray_options(fw::App& app);

// Builds the tray once (the last step of setup); the framework's error on
// failure.
Status build_tray(fw::App& app);

void on_tray_menu_event(fw::App& app, const std::string& item_id);
void on_tray_icon_event(fw::App& app, const fw::TrayIconEvent& event);

}  // namespace mirvo
