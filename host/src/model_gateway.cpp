#include "model_gateway.h"

namespace mirvo {

fw::CommandResult ai_request(fw::App&, const AiRequestArgs&) {
  return fail("模型请求暂不可用。");
}

fw::CommandResult ai_request_stream(fw::App&, const std::string&,
                                    const AiRequestArgs&) {
  return fail("模型请求暂不可用。");
}

}  // namespace mirvo
