/*
 * Turns the text a page posted into one call and one answer. route_message parses it, checks the
 * permission the message needs against the lists in the config, then branches on the kind. A
 * failed step answers with its error text and returns, so later steps see only input that passed.
 * Window operations go through window_answer, which reports failure through a Status reference and
 * success as JSON, while a command handler is given the responder itself and does its own
 * answering.
 */
#include "framework/bridge_router.h"

#include "framework/bridge_protocol.h"

namespace mirvo::fw::bridge {

namespace {

// Expects `call` from read_window_call with the optional its operation needs filled in: setSize
// dereferences `size` without testing it. `status` must come in as success, because a getter that
// succeeds and close both leave it alone. Operations without a value return null.
json window_answer(const Caller& caller, const WindowCall& call, Status& status) {
  Window& window = caller.window;
  const std::string& op = call.op;
  auto take = [&status](auto result, auto to_json) -> json {
    if (!result) {
      status = fail(result.error());
      return nullptr;
    }
    return to_json(*result);
  };
  auto same = [](auto v) { return json(v); };
  if (op == "isVisible") return take(window.is_visible(), same);
  if (op == "scaleFactor") return take(window.scale_factor(), same);
  if (op == "outerPosition") return take(window.outer_position(), position_json);
  if (op == "outerSize") return take(window.outer_size(), size_json);
  if (op == "currentMonitor") return take(window.current_monitor(), monitor_json);
  if (op == "show")
    status = window.show();
  else if (op == "hide")
    status = window.hide();
  else if (op == "setFocus")
    status = window.set_focus();
  else if (op == "setAlwaysOnTop")
    status = window.set_always_on_top(*call.flag);
  else if (op == "setPosition")
    status = window.set_position(*call.position);
  else if (op == "setSize")
    status = window.set_size(*call.size);
  else if (op == "startDragging")
    status = caller.start_dragging();
  else if (op == "close")
    caller.request_close();
  else
    status = fail("Unknown window operation " + op);
  return nullptr;
}

}  // namespace

void route_message(App& app, const AppConfig& config, const Caller& caller, std::string_view text,
                   const Responder& respond) {
  auto message = parse_message(text);
  if (!message) {
    respond(std::unexpected(message.error()));
    return;
  }
  const std::string label = caller.window.label();
  if (auto permission = required_permission(*message)) {
    if (auto st = check_capability(label, *permission, config.capability_windows,
                                   config.capability_permissions);
        !st) {
      respond(std::unexpected(st.error()));
      return;
    }
  }
  switch (message->kind) {
    case Message::Kind::Invoke: {
      bool taken = false;
      try {
        // True means the handler took the command and owes the answer. With no handler set, or on
        // false, a call to foo gets "Command foo not found". A handler that throws must not have
        // answered yet, since the catch answers for it.
        taken = config.command_handler &&
                config.command_handler(app, message->name, message->args, label, respond);
      } catch (const std::exception& e) {
        respond(std::unexpected(std::string(e.what())));
        return;
      }
      if (!taken) respond(std::unexpected("Command " + message->name + " not found"));
      return;
    }
    case Message::Kind::Emit: {
      auto st = app.emit(message->name, message->args);
      respond(st ? CommandResult(json(nullptr)) : CommandResult(std::unexpected(st.error())));
      return;
    }
    case Message::Kind::Window: {
      auto call = read_window_call(*message);
      if (!call) {
        respond(std::unexpected(call.error()));
        return;
      }
      Status status;
      json value = window_answer(caller, *call, status);
      respond(status ? CommandResult(std::move(value))
                     : CommandResult(std::unexpected(status.error())));
      return;
    }
  }
}

}  // namespace mirvo::fw::bridge
