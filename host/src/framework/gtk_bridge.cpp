// The page bridge on the host side: calls from pages, their answers and the
// events broadcast to every page, all delivered through the main-loop queue
// in the order they were produced.
#include <atomic>
#include <cstdio>

#include "framework/basics.h"
#include "framework/bridge_protocol.h"
#include "framework/bridge_router.h"
#include "framework/glib_owned.h"
#include "framework/gtk_internal.h"

namespace mirvo::fw::gtk {

namespace {

using OwnedReply = GOwned<WebKitScriptMessageReply, &webkit_script_message_reply_unref>;

// One pending reply to a page's call. A call that is never answered is
// rejected when its last Responder goes away, so no promise hangs forever.
struct ReplyBox {
  OwnedReply reply;
  GOwned<JSCContext> context;
  std::atomic<bool> answered{false};

  ReplyBox(WebKitScriptMessageReply* r, JSCContext* c)
      : reply(webkit_script_message_reply_ref(r)), context(JSC_CONTEXT(g_object_ref(c))) {}
  // The box may go on any thread; WebKit's objects are answered and let go
  // on the main loop, so the references travel there as raw pointers (the
  // queue holds copyable tasks) and are owned again at once.
  ~ReplyBox() {
    post([r = reply.release(), c = context.release(), done = answered.load()] {
      OwnedReply pending(r);
      g_autoptr(JSCContext) pending_context = c;
      if (!done)
        webkit_script_message_reply_return_error_message(pending.get(), "The host gave no answer");
    });
  }
};

}  // namespace

Responder GtkApp::responder_for(WebKitScriptMessageReply* reply, JSCContext* context) {
  auto box = std::make_shared<ReplyBox>(reply, context);
  return [box](CommandResult result) {
    if (box->answered.exchange(true)) return;  // answered once only
    post([box, result = std::move(result)] {
      if (result) {
        g_autoptr(JSCValue) value =
            jsc_value_new_string(box->context.get(), dump_json(*result).c_str());
        webkit_script_message_reply_return_value(box->reply.get(), value);
      } else {
        webkit_script_message_reply_return_error_message(box->reply.get(), result.error().c_str());
      }
    });
  };
}

void GtkApp::handle_message(const std::shared_ptr<WebWindow>& window, const std::string& text,
                            Responder respond) {
  bridge::Caller caller{*window, [window] { return window->start_dragging(); },
                        [window] { window->request_close(); }};
  bridge::route_message(*this, config_, caller, text, respond);
}

Status GtkApp::emit(const std::string& event, const json& payload) {
  if (event.empty()) return fail("an event needs a name");
  // Writing the payload out recurses once per level of nesting.
  if (json_too_deep(payload)) {
    return fail("an event payload may nest lists and objects at most " +
                std::to_string(kMaxJsonDepth) + " levels deep");
  }
  std::string text = dump_json(payload);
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
