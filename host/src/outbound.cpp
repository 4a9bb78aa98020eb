#include "outbound.h"

namespace mirvo {

fw::CommandResult open_target(fw::App&, const std::string&, const std::string&) {
  return fail("打开功能暂不可用。");
}

fw::CommandResult http_get_json(const std::string&) {
  return fail("网络请求暂不可用。");
}

}  // namespace mirvo
