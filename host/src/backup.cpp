#include "backup.h"

namespace mirvo {

fw::CommandResult save_backup(fw::App&, const std::string&, const std::string&,
                              const std::optional<std::string>&) {
  return fail("备份暂不可用。");
}

}  // namespace mirvo
