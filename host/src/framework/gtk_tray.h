// The tray icon: a StatusNotifierItem on the session bus with its menu
// served over com.canonical.dbusmenu.
#pragma once

#include <memory>

#include "framework/framework.h"

namespace mirvo::fw {

class Tray {
 public:
  virtual ~Tray() = default;
};

// Registers the item with org.kde.StatusNotifierWatcher. Fails when there is
// no session bus. The handlers run on the main thread.
Result<std::unique_ptr<Tray>> build_status_notifier_tray(TrayOptions options);

}  // namespace mirvo::fw
