// Chat requests to the user's own model service (OpenAI-compatible or
// Anthropic-style), one-shot and streamed.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "framework/framework.h"

namespace mirvo {

struct AiRequestArgs {
  std::string protocol;
  std::string endpoint;
  std::string api_key;
  std::string model;
  json messages;
  std::optional<std::string> system;
  std::optional<uint32_t> max_tokens;
  std::optional<double> temperature;
};

// Both run on a worker thread of the async run time and block until done.
fw::CommandResult ai_request(fw::App& app, const AiRequestArgs& args);
fw::CommandResult ai_request_stream(fw::App& app, const std::string& request_id,
                                    const AiRequestArgs& args);

}  // namespace mirvo
