// The page bridge on the host side: calls from pages, their answers and the
// events broadcast to every page, all delivered through the main-loop queue
// in the order they were produced.
#include <atomic>
#include <cstdio>

#include "framework/gtk_bridge_protocol.h"
#include "framework/gtk_internal.h"

namespace mirvo::fw::gtk {

namespace {

std::string to_text(const json& value) {
  return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

// One pending reply to a page's call. A call that is never answered is
// rejected when its last Responder goes away, so no promise hangs forever.
struct ReplyBox {
  WebKitScriptMessageReply* reply;
  JSCContext* context;
  std::atomic<bool> answered{false};

  ReplyBox(WebKitScriptMessageReply* r, JSCContext* c)
      : reply(webkit_script_message_reply_ref(r)), context(JSC_CONTEXT(g_object_ref(c))) {}
  ~ReplyBox() {
    WebKitScriptMessageReply* r = reply;
    JSCContext* c = context;
    bool done = answered.load();
    post([r, c, done] {
      if (!done) webkit_script_message_reply_return_error_message(r, "The host gave no answer");
      webkit_script_message_reply_unref(r);
      g_object_unref(c);
    });
  }
};

json window_answer(WebWindow& window, const bridge::WindowCall& call, Status& status) {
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
  if (op == "outerPosition") return take(window.outer_position(), bridge::position_json);
  if (op == "outerSize") return take(window.outer_size(), bridge::size_json);
  if (op == "currentMonitor") return take(window.current_monitor(), bridge::monitor_json);
  if (op == "show") status = window.show();
  else if (op == "hide") status = window.hide();
  else if (op == "setFocus") status = window.set_focus();
  else if (op == "setAlwaysOnTop") status = window.set_always_on_top(*call.flag);
  else if (op == "setPosition") status = window.set_position(*call.position);
  else if (op == "setSize") status = window.set_size(*call.size);
  else if (op == "startDragging") status = window.start_dragging();
  else if (op == "close") window.request_close();
  else status = fail("Unknown window operation " + op);
  return nullptr;
}

}  // namespace

Responder GtkApp::responder_for(WebKitScriptMessageReply* reply, JSCContext* context) {
  auto box = std::make_shared<ReplyBox>(reply, context);
  return [box](CommandResult result) {
    if (box->answered.exchange(true)) return;  // answered once only
    post([box, result = std::move(result)] {
      if (result) {
        JSCValue* value = jsc_value_new_string(box->context, to_text(*result).c_str());
        webkit_script_message_reply_return_value(box->reply, value);
        g_object_unref(value);
      } else {
        webkit_script_message_reply_return_error_message(box->reply, result.error().c_str());
      }
    });
  };
}

void GtkApp::handle_message(const std::shared_ptr<WebWindow>& window, const std::string& text,
                            Responder respond) {
  auto message = bridge::parse_message(text);
  if (!message) {
    respond(std::unexpected(message.error()));
    return;
  }
  const std::string label = window->label();
  if (auto permission = bridge::required_permission(*message)) {
    if (auto st = bridge::check_capability(label, *permission, config_.capability_windows,
                                           config_.capability_permissions);
        !st) {
      respond(std::unexpected(st.error()));
      return;
    }
  }
  switch (message->kind) {
    case bridge::Message::Kind::Invoke: {
      bool taken = false;
      try {
        taken = config_.command_handler &&
                config_.command_handler(*this, message->name, message->args, label, respond);
      } catch (const std::exception& e) {
        respond(std::unexpected(std::string(e.what())));
        return;
      }
      if (!taken) respond(std::unexpected("Command " + message->name + " not found"));
      return;
    }
    case bridge::Message::Kind::Emit: {
      auto st = emit(message->name, message->args);
      respond(st ? CommandResult(json(nullptr)) : CommandResult(std::unexpected(st.error())));
      return;
    }
    case bridge::Message::Kind::Window: {
      auto call = bridge::read_window_call(*message);
      if (!call) {
        respond(std::unexpected(call.error()));
        return;
      }
      Status status;
      json value = window_answer(*window, *call, status);
      respond(status ? CommandResult(std::move(value)) : CommandResult(std::unexpected(status.error())));
      return;
    }
  }
}

Status GtkApp::emit(const std::string& event, const json& payload) {
  if (event.empty()) return fail("an event needs a name");
  std::string text = to_text(payload);
  post([this, event, text] {
    std::vector<std::shared_ptr<WebWindow>> targets;
    {
      std::lock_guard lock(windows_mutex_);
      for (auto& [label, window] : windows_) targets.push_back(window);
    }
    for (auto& window : targets) window->deliver(event, text);
  });
  return {};
}

}  // namespace mirvo::fw::gtk
