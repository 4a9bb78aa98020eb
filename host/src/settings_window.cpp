#include "settings_window.h"

namespace mirvo {

fw::CommandResult open_settings_window(fw::App&, const std::optional<std::string>&,
                                       const std::optional<std::string>&) {
  return fail("设置窗口暂不可用。");
}

}  // namespace mirvo
