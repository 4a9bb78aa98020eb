#include "sticky_window.h"

namespace mirvo {

fw::CommandResult show_sticky_window(fw::App&, std::optional<bool>) {
  return fail("便签窗口暂不可用。");
}

fw::CommandResult hide_sticky_window(fw::App&) { return json(nullptr); }

fw::CommandResult set_sticky_collapsed(fw::App& app, bool collapsed) {
  if (auto flag = app.state<StickyCollapsed>()) flag->value = collapsed;
  return json(nullptr);
}

Status redock_sticky(fw::App&) { return {}; }

}  // namespace mirvo
