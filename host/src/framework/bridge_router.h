// Routing of one call from a page: the message is read, the capability
// checked, and the call goes to a host command, an event broadcast or one of
// the page's own window operations; exactly one answer goes to `respond`.
// The GTK framework and the fake both route through here, so a page call
// meets the same rules and texts in the program and in host tests.
#pragma once

#include <functional>
#include <string_view>

#include "framework/framework.h"
#include "framework/run.h"

namespace mirvo::fw::bridge {

// The window whose page sent the call, with the two operations only a page
// can ask of its own window.
struct Caller {
  Window& window;
  std::function<Status()> start_dragging;
  std::function<void()> request_close;
};

// `config` gives the capability and the command handler. Commands the
// handler does not take are rejected with "Command <name> not found".
void route_message(App& app, const AppConfig& config, const Caller& caller, std::string_view text,
                   const Responder& respond);

}  // namespace mirvo::fw::bridge
