// A window: a GtkWindow holding one WebKitWebView that shows a page of ours.
#include <gdk/gdkx.h>
#undef Status  // Xlib defines it as a macro

#include <cmath>
#include <cstdio>
#include <string_view>

#include "framework/bridge_protocol.h"
#include "framework/gtk_internal.h"

namespace mirvo::fw::gtk {

namespace {

// Start-up scripts go into our own pages only.
const std::string kAllowPattern = std::string(bridge::kOrigin) + "/*";
const char* const kAllowList[] = {kAllowPattern.c_str(), nullptr};

std::string gone(const std::string& label) { return "window " + label + " is gone"; }

void add_script(WebKitUserContentManager* content, const std::string& source) {
  g_autoptr(WebKitUserScript) script =
      webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, kAllowList, nullptr);
  webkit_user_content_manager_add_script(content, script);
}

// Turns WebKit's feature `identifier` on or off for views with these settings.
void set_feature(WebKitSettings* settings, std::string_view identifier, bool enabled) {
  g_autoptr(WebKitFeatureList) features = webkit_settings_get_all_features();
  for (gsize i = 0; i < webkit_feature_list_get_length(features); ++i) {
    WebKitFeature* feature = webkit_feature_list_get(features, i);
    if (const char* id = webkit_feature_get_identifier(feature); id && identifier == id) {
      webkit_settings_set_feature_enabled(settings, feature, enabled);
    }
  }
}

// WebKit slows the timers of a page whose view is hidden (measured: a 1 s
// interval fired every 2 s in a hidden window). The pages keep their
// reminder checks and clocks running while hidden, so that is turned off.
void keep_timers_running(WebKitSettings* settings) {
  set_feature(settings, "HiddenPageDOMTimerThrottling", false);
}

// MIRVO_WEBKIT_FEATURES="Name=0,Name=1" sets WebKit features after our own
// choices, for measuring and debugging (CompositingBordersVisible=1
// outlines every compositing layer).
void apply_feature_overrides(WebKitSettings* settings) {
  const char* list = g_getenv("MIRVO_WEBKIT_FEATURES");
  if (!list) return;
  g_auto(GStrv) items = g_strsplit(list, ",", -1);
  for (gchar** item = items; *item; ++item) {
    std::string_view entry(*item);
    auto eq = entry.find('=');
    if (eq == std::string_view::npos || eq == 0) continue;
    set_feature(settings, entry.substr(0, eq), entry.substr(eq + 1) != "0");
  }
}

// A page's window.close() becomes the window's own close operation, a close
// request that the window's rule turns into a hide. WebKit's native close
// would destroy the window; it stays for WebDriver, whose close of a window
// does not go through the page.
const char* const kPageCloseScript = R"JS((function () {
  const bridge = window.__MIRVO_BRIDGE__;
  if (window.top !== window || !bridge) return;
  const close = bridge.window.close;
  window.close = function () { if (close) close().catch(() => {}); };
})();)JS";

int logical_px(double v) { return std::max(1, round_saturating(v)); }

// The primary monitor, or the first one when none is marked primary; null
// when the display has none.
GdkMonitor* primary_or_first_monitor(GdkDisplay* display) {
  if (GdkMonitor* primary = gdk_display_get_primary_monitor(display)) return primary;
  return gdk_display_get_n_monitors(display) > 0 ? gdk_display_get_monitor(display, 0) : nullptr;
}

}  // namespace

WebWindow::WebWindow(GtkApp& app, WindowOptions options)
    : app_(app), options_(std::move(options)) {}

WebWindow::~WebWindow() = default;

int WebWindow::scale() const {
  return window_ ? std::max(1, gtk_widget_get_scale_factor(window_)) : 1;
}

Status WebWindow::build(WebKitWebContext* context, WebKitWebView* related) {
  const AppConfig& config = app_.config();

  // Held here until the view takes its own reference; content_ then borrows.
  g_autoptr(WebKitUserContentManager) content = webkit_user_content_manager_new();
  content_ = content;
  for (const auto& source : options_.init_scripts) add_script(content_, source);
  bool granted = std::find(config.capability_windows.begin(), config.capability_windows.end(),
                           options_.label) != config.capability_windows.end();
  add_script(content_,
             bridge::bridge_script(options_.label, granted, config.capability_permissions));
  add_script(content_, kPageCloseScript);
  std::string handler(bridge::kHandlerName);
  webkit_user_content_manager_register_script_message_handler_with_reply(content_, handler.c_str(),
                                                                         nullptr);
  g_signal_connect(content_, ("script-message-with-reply-received::" + handler).c_str(),
                   G_CALLBACK(on_message), this);

  g_autoptr(WebKitSettings) settings = webkit_settings_new_with_settings(
      "enable-developer-extras", FALSE, "media-playback-requires-user-gesture", FALSE,
      "javascript-can-open-windows-automatically", FALSE, nullptr);
  keep_timers_running(settings);
  set_rendering_policy(settings);
  apply_feature_overrides(settings);
  g_autoptr(WebKitWebsitePolicies) policies =
      webkit_website_policies_new_with_policies("autoplay", WEBKIT_AUTOPLAY_ALLOW, nullptr);
  GObject* view_object =
      related ? G_OBJECT(g_object_new(WEBKIT_TYPE_WEB_VIEW, "related-view", related,
                                      "user-content-manager", content_, "settings", settings,
                                      "website-policies", policies, "is-controlled-by-automation",
                                      app_.automation(), nullptr))
              : G_OBJECT(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context,
                                      "user-content-manager", content_, "settings", settings,
                                      "website-policies", policies, "is-controlled-by-automation",
                                      app_.automation(), nullptr));
  view_ = WEBKIT_WEB_VIEW(view_object);
  if (options_.transparent) {
    GdkRGBA clear = {0, 0, 0, 0};
    webkit_web_view_set_background_color(view_, &clear);
  }

  window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  ::GtkWindow* w = GTK_WINDOW(window_);
  gtk_window_set_title(w, options_.title.c_str());
  gtk_window_set_role(w, options_.label.c_str());
  gtk_window_set_decorated(w, options_.decorations);
  if (options_.transparent) {
    if (GdkVisual* rgba = gdk_screen_get_rgba_visual(gtk_widget_get_screen(window_))) {
      gtk_widget_set_visual(window_, rgba);
    }
    gtk_widget_set_app_paintable(window_, TRUE);
  }
  int width = logical_px(options_.width);
  int height = logical_px(options_.height);
  // A fixed size is held by size hints (minimum = maximum), not by a
  // non-resizable GTK window: that one sizes itself to the web view's
  // natural size, which follows the page's content and ignores resizes.
  gtk_window_set_resizable(w, TRUE);
  gtk_window_set_default_size(w, width, height);
  set_size_hints(width, height);
  gtk_window_set_keep_above(w, options_.always_on_top);
  kept_above_ = options_.always_on_top;
  gtk_window_set_skip_taskbar_hint(w, options_.skip_taskbar);
  gtk_window_set_skip_pager_hint(w, options_.skip_taskbar);
  gtk_window_set_focus_on_map(w, options_.focused);
  if (!options_.owner.empty()) {
    if (auto owner = app_.find(options_.owner); owner && owner->alive()) {
      gtk_window_set_transient_for(w, GTK_WINDOW(owner->widget()));
    }
  }
  if (options_.center) {
    if (GdkMonitor* monitor = primary_or_first_monitor(gdk_display_get_default())) {
      GdkRectangle area;
      gdk_monitor_get_workarea(monitor, &area);
      Position p = bridge::centred(
          {area.x, area.y}, {static_cast<uint32_t>(area.width), static_cast<uint32_t>(area.height)},
          {static_cast<uint32_t>(width), static_cast<uint32_t>(height)});
      gtk_window_move(w, p.x, p.y);
    }
  }

  gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
  gtk_widget_show(GTK_WIDGET(view_));

  g_signal_connect(window_, "delete-event", G_CALLBACK(on_delete), this);
  g_signal_connect(window_, "configure-event", G_CALLBACK(on_configure), this);
  g_signal_connect(window_, "focus-in-event", G_CALLBACK(on_focus_in), this);
  g_signal_connect(window_, "focus-out-event", G_CALLBACK(on_focus_out), this);
  g_signal_connect(window_, "notify::scale-factor", G_CALLBACK(on_scale), this);
  g_signal_connect(window_, "destroy", G_CALLBACK(on_destroy), this);
  g_signal_connect(view_, "button-press-event", G_CALLBACK(on_press), this);
  g_signal_connect(view_, "decide-policy", G_CALLBACK(on_decide_policy), this);
  g_signal_connect(view_, "close", G_CALLBACK(on_view_close), this);
  g_signal_connect(view_, "web-process-terminated", G_CALLBACK(on_web_process_gone), nullptr);
  g_signal_connect(view_, "permission-request", G_CALLBACK(on_permission), this);
  g_signal_connect(view_, "query-permission-state", G_CALLBACK(on_permission_query), this);
  g_signal_connect(view_, "script-dialog", G_CALLBACK(on_script_dialog), this);
  g_signal_connect(view_, "run-file-chooser", G_CALLBACK(on_file_chooser), this);
  // WebKit's own context menu never shows; the pages draw their own.
  g_signal_connect(view_, "context-menu",
                   G_CALLBACK(+[](WebKitWebView*, WebKitContextMenu*, GdkEvent*,
                                  WebKitHitTestResult*, gpointer) -> gboolean { return TRUE; }),
                   nullptr);

  if (!options_.page.empty()) {
    std::string page = options_.page;
    while (!page.empty() && page.front() == '/') page.erase(page.begin());
    webkit_web_view_load_uri(view_, (std::string(bridge::kOrigin) + "/" + page).c_str());
  }

  gtk_widget_realize(window_);
  if (options_.visible) {
    if (options_.focused) {
      gtk_window_present(w);
    } else {
      gtk_widget_show(window_);
    }
  }
  return {};
}

// ---- Marshalling ------------------------------------------------------------------

template <class T, class F>
Result<T> WebWindow::query(F&& fn) {
  auto self = shared_from_this();
  return on_main([self, &fn]() -> Result<T> {
    if (!self->alive()) return fail(gone(self->label()));
    return fn();
  });
}

Status WebWindow::act(std::function<Status()> fn) {
  auto self = shared_from_this();
  return on_main([self, &fn]() -> Status {
    if (!self->alive()) return fail(gone(self->label()));
    return fn();
  });
}

// ---- Operations -----------------------------------------------------------------------

Status WebWindow::show() {
  return act([this]() -> Status {
    gtk_widget_show(window_);
    return {};
  });
}

Status WebWindow::show_unfocused() {
  return act([this]() -> Status {
    GdkWindow* gdk = gtk_widget_get_window(window_);
    // Measured: openbox gives the focus to a minimised window that is mapped
    // again (the way GDK unminimises). Such a window is withdrawn first and
    // mapped as new, no longer minimised.
    bool remapped = gdk && (gdk_window_get_state(gdk) & GDK_WINDOW_STATE_ICONIFIED);
    if (remapped) {
      gtk_widget_hide(window_);
      gtk_window_deiconify(GTK_WINDOW(window_));
    }
    // Measured: GDK writes _NET_WM_USER_TIME 0 ("not for the focus") only
    // when focus-on-map changes value; once a person has clicked in the
    // window, every later map carries a recent user time and openbox gives
    // the window the focus. Time 0 is written where GDK keeps it (the
    // _NET_WM_USER_TIME_WINDOW), and GDK leaves a time of 0 alone at the map.
    if (gdk && GDK_IS_X11_WINDOW(gdk) && !gtk_widget_get_visible(window_)) {
      gdk_x11_window_set_user_time(gdk, 0);
    }
    gtk_widget_show(window_);
    // The window manager drops a withdrawn window's state (keep-above among
    // it) when it gets to the withdrawal, which may come after the new map's
    // state was written: it is asked for once more, after the map.
    if (remapped && kept_above_) gtk_window_set_keep_above(GTK_WINDOW(window_), TRUE);
    return {};
  });
}

Status WebWindow::hide() {
  return act([this]() -> Status {
    gtk_widget_hide(window_);
    return {};
  });
}

Status WebWindow::unminimize() {
  return act([this]() -> Status {
    gtk_window_deiconify(GTK_WINDOW(window_));
    return {};
  });
}

Status WebWindow::set_focus() {
  return act([this]() -> Status {
    guint32 time = GDK_CURRENT_TIME;
    GdkWindow* gdk = gtk_widget_get_window(window_);
    if (gdk && GDK_IS_X11_WINDOW(gdk)) time = gdk_x11_get_server_time(gdk);
    gtk_window_present_with_time(GTK_WINDOW(window_), time);
    return {};
  });
}

Status WebWindow::set_always_on_top(bool on_top) {
  return act([this, on_top]() -> Status {
    gtk_window_set_keep_above(GTK_WINDOW(window_), on_top);
    kept_above_ = on_top;
    return {};
  });
}

void WebWindow::set_size_hints(int width, int height) {
  GdkGeometry hints = {};
  int mask = 0;
  if (!options_.resizable) {
    hints.min_width = hints.max_width = width;
    hints.min_height = hints.max_height = height;
    mask = GDK_HINT_MIN_SIZE | GDK_HINT_MAX_SIZE;
  } else if (options_.min_width > 0 || options_.min_height > 0) {
    hints.min_width = options_.min_width > 0 ? logical_px(options_.min_width) : 1;
    hints.min_height = options_.min_height > 0 ? logical_px(options_.min_height) : 1;
    mask = GDK_HINT_MIN_SIZE;
  }
  gtk_window_set_geometry_hints(GTK_WINDOW(window_), nullptr, &hints,
                                static_cast<GdkWindowHints>(mask));
}

Status WebWindow::set_size(Size physical) {
  return act([this, physical]() -> Status {
    int s = scale();
    int w = std::max(1, bridge::to_logical(physical.width, s));
    int h = std::max(1, bridge::to_logical(physical.height, s));
    set_size_hints(w, h);
    gtk_window_resize(GTK_WINDOW(window_), w, h);
    return {};
  });
}

Status WebWindow::set_position(Position physical) {
  return act([this, physical]() -> Status {
    int s = scale();
    gtk_window_move(GTK_WINDOW(window_), bridge::to_logical(physical.x, s),
                    bridge::to_logical(physical.y, s));
    return {};
  });
}

Result<bool> WebWindow::is_visible() {
  return query<bool>([this]() -> Result<bool> { return gtk_widget_get_visible(window_); });
}

Result<double> WebWindow::scale_factor() {
  return query<double>([this]() -> Result<double> { return scale(); });
}

Result<Position> WebWindow::outer_position() {
  return query<Position>([this]() -> Result<Position> {
    int x = 0, y = 0;
    gtk_window_get_position(GTK_WINDOW(window_), &x, &y);
    int s = scale();
    return Position{bridge::to_physical(x, s), bridge::to_physical(y, s)};
  });
}

Result<Size> WebWindow::outer_size() {
  return query<Size>([this]() -> Result<Size> {
    int s = scale();
    GdkWindow* gdk = gtk_widget_get_window(window_);
    int w = 0, h = 0;
    if (gdk && gtk_widget_get_mapped(window_)) {
      GdkRectangle frame;
      gdk_window_get_frame_extents(gdk, &frame);
      w = frame.width;
      h = frame.height;
    } else {
      gtk_window_get_size(GTK_WINDOW(window_), &w, &h);
    }
    return Size{static_cast<uint32_t>(bridge::to_physical(w, s)),
                static_cast<uint32_t>(bridge::to_physical(h, s))};
  });
}

Result<Size> WebWindow::inner_size() {
  return query<Size>([this]() -> Result<Size> {
    int s = scale();
    int w = 0, h = 0;
    gtk_window_get_size(GTK_WINDOW(window_), &w, &h);
    return Size{static_cast<uint32_t>(bridge::to_physical(w, s)),
                static_cast<uint32_t>(bridge::to_physical(h, s))};
  });
}

Monitor WebWindow::describe(GdkMonitor* monitor) const {
  Monitor m;
  const char* model = gdk_monitor_get_model(monitor);
  GdkDisplay* display = gdk_monitor_get_display(monitor);
  if (model && *model) {
    m.name = model;
  } else {
    for (int i = 0; i < gdk_display_get_n_monitors(display); ++i) {
      if (gdk_display_get_monitor(display, i) == monitor) m.name = "monitor-" + std::to_string(i);
    }
  }
  int s = std::max(1, gdk_monitor_get_scale_factor(monitor));
  GdkRectangle g, work;
  gdk_monitor_get_geometry(monitor, &g);
  gdk_monitor_get_workarea(monitor, &work);
  m.position = {bridge::to_physical(g.x, s), bridge::to_physical(g.y, s)};
  m.size = {static_cast<uint32_t>(bridge::to_physical(g.width, s)),
            static_cast<uint32_t>(bridge::to_physical(g.height, s))};
  m.work_position = {bridge::to_physical(work.x, s), bridge::to_physical(work.y, s)};
  m.work_size = {static_cast<uint32_t>(bridge::to_physical(work.width, s)),
                 static_cast<uint32_t>(bridge::to_physical(work.height, s))};
  m.scale_factor = s;
  return m;
}

Result<std::optional<Monitor>> WebWindow::current_monitor() {
  return query<std::optional<Monitor>>([this]() -> Result<std::optional<Monitor>> {
    GdkDisplay* display = gtk_widget_get_display(window_);
    GdkMonitor* monitor = nullptr;
    if (GdkWindow* gdk = gtk_widget_get_window(window_); gdk && gtk_widget_get_mapped(window_)) {
      monitor = gdk_display_get_monitor_at_window(display, gdk);
    } else {
      int x = 0, y = 0, w = 0, h = 0;
      gtk_window_get_position(GTK_WINDOW(window_), &x, &y);
      gtk_window_get_size(GTK_WINDOW(window_), &w, &h);
      monitor = gdk_display_get_monitor_at_point(display, x + w / 2, y + h / 2);
    }
    if (!monitor) return std::optional<Monitor>{};
    return std::optional<Monitor>(describe(monitor));
  });
}

Result<std::optional<Monitor>> WebWindow::primary_monitor() {
  return query<std::optional<Monitor>>([this]() -> Result<std::optional<Monitor>> {
    GdkMonitor* monitor = primary_or_first_monitor(gtk_widget_get_display(window_));
    if (!monitor) return std::optional<Monitor>{};
    return std::optional<Monitor>(describe(monitor));
  });
}

Status WebWindow::eval(const std::string& script) {
  return act([this, &script]() -> Status {
    webkit_web_view_evaluate_javascript(view_, script.c_str(), -1, nullptr, nullptr, nullptr,
                                        nullptr, nullptr);
    return {};
  });
}

void WebWindow::on_event(WindowEventHandler handler) {
  std::lock_guard lock(handlers_mutex_);
  handlers_.push_back(std::move(handler));
}

void WebWindow::fire(const WindowEvent& event) {
  std::vector<WindowEventHandler> handlers;
  {
    std::lock_guard lock(handlers_mutex_);
    handlers = handlers_;
  }
  for (auto& h : handlers) {
    try {
      h(event);
    } catch (const std::exception& e) {
      log_error(std::string("a window event handler failed: ") + e.what());
    }
  }
}

void WebWindow::request_close() { fire({WindowEventKind::CloseRequested, {}, {}}); }

Status WebWindow::start_dragging() {
  if (!alive()) return fail(gone(label()));
  // A drag follows a held primary button; without one (a stale call) the
  // window manager would keep moving the window until the next click.
  GdkSeat* seat = gdk_display_get_default_seat(gtk_widget_get_display(window_));
  GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
  GdkWindow* gdk = gtk_widget_get_window(window_);
  if (!pointer || !gdk) return {};
  GdkModifierType buttons = static_cast<GdkModifierType>(0);
  gdk_device_get_state(pointer, gdk, nullptr, &buttons);
  if (!(buttons & GDK_BUTTON1_MASK)) return {};
  gint x = press_.x_root, y = press_.y_root;
  guint32 time = press_.time;
  if (!press_.button) {
    gdk_device_get_position(pointer, nullptr, &x, &y);
    time = GDK_CURRENT_TIME;
  }
  gtk_window_begin_move_drag(GTK_WINDOW(window_), GDK_BUTTON_PRIMARY, x, y, time);
  press_ = {};
  return {};
}

void WebWindow::deliver(const std::string& event, const std::string& payload_json) {
  if (!alive()) return;
  const gchar* uri = webkit_web_view_get_uri(view_);
  if (!uri || !bridge::is_app_uri(uri)) return;
  GVariantBuilder args;
  g_variant_builder_init(&args, G_VARIANT_TYPE("a{sv}"));
  g_variant_builder_add(&args, "{sv}", "event", g_variant_new_string(event.c_str()));
  g_variant_builder_add(&args, "{sv}", "payload", g_variant_new_string(payload_json.c_str()));
  // WebKit reads the arguments but never takes the floating reference: held
  // and released here, or every event left its payload behind in the host
  // (measured: 9 MiB a day of stream events, 8 MiB a day of state broadcasts).
  g_autoptr(GVariant) arguments = g_variant_ref_sink(g_variant_builder_end(&args));
  static const std::string body = bridge::dispatch_body();
  webkit_web_view_call_async_javascript_function(view_, body.c_str(), -1, arguments, nullptr,
                                                 nullptr, nullptr, nullptr, nullptr);
}

// ---- Signals ------------------------------------------------------------------------------

gboolean WebWindow::on_delete(GtkWidget*, GdkEvent*, gpointer self) {
  auto keep = static_cast<WebWindow*>(self)->shared_from_this();
  keep->request_close();
  return TRUE;  // the window stays; the handlers decide what a close means
}

gboolean WebWindow::on_configure(GtkWidget*, GdkEventConfigure* event, gpointer self) {
  auto keep = static_cast<WebWindow*>(self)->shared_from_this();
  int s = keep->scale();
  int x = 0, y = 0;
  gtk_window_get_position(GTK_WINDOW(keep->window_), &x, &y);
  Position p{bridge::to_physical(x, s), bridge::to_physical(y, s)};
  Size size{static_cast<uint32_t>(bridge::to_physical(event->width, s)),
            static_cast<uint32_t>(bridge::to_physical(event->height, s))};
  if (p != keep->last_position_) {
    keep->last_position_ = p;
    keep->fire({WindowEventKind::Moved, p, {}});
  }
  if (size != keep->last_size_) {
    keep->last_size_ = size;
    keep->fire({WindowEventKind::Resized, {}, size});
  }
  return FALSE;
}

gboolean WebWindow::on_focus_in(GtkWidget*, GdkEvent*, gpointer self) {
  static_cast<WebWindow*>(self)->shared_from_this()->fire({WindowEventKind::Focused, {}, {}});
  return FALSE;
}

gboolean WebWindow::on_focus_out(GtkWidget*, GdkEvent*, gpointer self) {
  static_cast<WebWindow*>(self)->shared_from_this()->fire({WindowEventKind::Unfocused, {}, {}});
  return FALSE;
}

void WebWindow::on_scale(GObject*, GParamSpec*, gpointer self) {
  static_cast<WebWindow*>(self)->shared_from_this()->fire(
      {WindowEventKind::ScaleFactorChanged, {}, {}});
}

void WebWindow::on_destroy(GtkWidget*, gpointer self) {
  auto keep = static_cast<WebWindow*>(self)->shared_from_this();
  if (keep->view_) {
    if (WebKitUserContentManager* content = webkit_web_view_get_user_content_manager(keep->view_)) {
      g_signal_handlers_disconnect_by_data(content, keep.get());
    }
  }
  WebKitWebView* view = keep->view_;
  keep->window_ = nullptr;
  keep->view_ = nullptr;
  keep->content_ = nullptr;
  keep->app_.forget(keep->label(), view);
  keep->fire({WindowEventKind::Destroyed, {}, {}});
}

gboolean WebWindow::on_press(GtkWidget*, GdkEventButton* event, gpointer self) {
  auto* w = static_cast<WebWindow*>(self);
  if (event->type == GDK_BUTTON_PRESS && event->button == GDK_BUTTON_PRIMARY) {
    w->press_ = {event->button, static_cast<gint>(event->x_root), static_cast<gint>(event->y_root),
                 event->time};
  }
  return FALSE;
}

gboolean WebWindow::on_message(WebKitUserContentManager*, JSCValue* value,
                               WebKitScriptMessageReply* reply, gpointer self) {
  auto keep = static_cast<WebWindow*>(self)->shared_from_this();
  if (!keep->alive()) return FALSE;
  const gchar* uri = webkit_web_view_get_uri(keep->view_);
  if (!uri || !bridge::is_app_uri(uri)) {
    webkit_script_message_reply_return_error_message(
        reply, "Calls are accepted only from the application's own pages");
    return TRUE;
  }
  if (!jsc_value_is_string(value)) {
    webkit_script_message_reply_return_error_message(reply,
                                                     "Malformed bridge message: expected text");
    return TRUE;
  }
  g_autofree gchar* text = jsc_value_to_string(value);
  std::string message = text ? text : "";
  keep->app_.handle_message(keep, message,
                            keep->app_.responder_for(reply, jsc_value_get_context(value)));
  return TRUE;
}

gboolean WebWindow::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                     WebKitPolicyDecisionType type, gpointer self) {
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
      type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    return FALSE;
  }
  auto* w = static_cast<WebWindow*>(self);
  WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
      WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  WebKitURIRequest* request = webkit_navigation_action_get_request(action);
  const gchar* uri = webkit_uri_request_get_uri(request);
  std::string target = uri ? uri : "";
  switch (bridge::classify_navigation(target)) {
    case bridge::Navigation::Allow:
      if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
        webkit_policy_decision_use(decision);
      } else {
        webkit_policy_decision_ignore(decision);  // no script-made windows
      }
      return TRUE;
    case bridge::Navigation::OpenInBrowser:
      webkit_policy_decision_ignore(decision);
      // Only a user's click opens the browser; a script cannot.
      if (webkit_navigation_action_is_user_gesture(action)) {
        if (auto st = w->app_.launcher().open_uri(target); !st) {
          log_error("could not open " + target + ": " + st.error());
        }
      }
      return TRUE;
    case bridge::Navigation::Refuse:
      webkit_policy_decision_ignore(decision);
      return TRUE;
  }
  return FALSE;
}

// WebKit's "close": a page called window.close(), or WebDriver closes the
// window. Under automation the window must go, or ending the session fails
// and the program keeps running; otherwise a page's close is a close
// request like any other, and the window's own rule (hide) decides.
void WebWindow::on_view_close(WebKitWebView*, gpointer self) {
  auto keep = static_cast<WebWindow*>(self)->shared_from_this();
  if (!keep->window_) return;
  if (keep->app_.automation()) {
    gtk_widget_destroy(keep->window_);
  } else {
    keep->request_close();
  }
}

void WebWindow::on_web_process_gone(WebKitWebView* view, WebKitWebProcessTerminationReason reason,
                                    gpointer) {
  if (reason == WEBKIT_WEB_PROCESS_TERMINATED_BY_API) return;
  log_error(std::string("the web process ended (") +
            (reason == WEBKIT_WEB_PROCESS_CRASHED ? "crashed" : "out of memory") +
            "); reloading the page");
  webkit_web_view_reload(view);
}

gboolean WebWindow::on_permission(WebKitWebView*, WebKitPermissionRequest* request, gpointer self) {
  auto* w = static_cast<WebWindow*>(self);
  const gchar* uri = webkit_web_view_get_uri(w->view_);
  bool ours = uri && bridge::is_app_uri(uri);
  bool allow = false;
  if (ours && WEBKIT_IS_NOTIFICATION_PERMISSION_REQUEST(request)) allow = true;
  // The microphone check of voice input: audio only, our pages only.
  if (ours && WEBKIT_IS_USER_MEDIA_PERMISSION_REQUEST(request)) {
    auto* media = WEBKIT_USER_MEDIA_PERMISSION_REQUEST(request);
    allow = webkit_user_media_permission_is_for_audio_device(media) &&
            !webkit_user_media_permission_is_for_video_device(media) &&
            !webkit_user_media_permission_is_for_display_device(media);
  }
  if (allow) {
    webkit_permission_request_allow(request);
  } else {
    webkit_permission_request_deny(request);
  }
  return TRUE;
}

// navigator.permissions.query() answers for notifications as the
// pre-granted permission does, so the two never disagree.
gboolean WebWindow::on_permission_query(WebKitWebView*, WebKitPermissionStateQuery* query,
                                        gpointer self) {
  auto* w = static_cast<WebWindow*>(self);
  const gchar* uri = webkit_web_view_get_uri(w->view_);
  const gchar* name = webkit_permission_state_query_get_name(query);
  if (!uri || !bridge::is_app_uri(uri) || !name || std::string_view(name) != "notifications") {
    return FALSE;
  }
  webkit_permission_state_query_finish(query, WEBKIT_PERMISSION_STATE_GRANTED);
  return TRUE;
}

// alert/confirm/prompt: WebKit would draw its own dialog inside the view,
// veil and all, over the transparent margins of our rounded windows; the
// host shows a dialog of the program over the window instead.
gboolean WebWindow::on_script_dialog(WebKitWebView* view, WebKitScriptDialog* dialog,
                                     gpointer self) {
  auto* w = static_cast<WebWindow*>(self);
  if (!w->alive() || !host_script_dialogs(w->app_.automation())) return FALSE;
  return show_script_dialog(GTK_WINDOW(w->window_), view, dialog);
}

// A page's file input: a chooser of the program's over the window, titled
// in its words, in place of WebKit's "Select File".
gboolean WebWindow::on_file_chooser(WebKitWebView*, WebKitFileChooserRequest* request,
                                    gpointer self) {
  auto* w = static_cast<WebWindow*>(self);
  const auto& title = w->app_.config().file_chooser_title;
  if (!w->alive() || !title) return FALSE;
  return show_file_chooser(GTK_WINDOW(w->window_), request, title);
}

}  // namespace mirvo::fw::gtk
