// The application on GTK 3 + WebKitGTK: the web context, the page server
// for the app scheme, windows by label, the async run time, exit, and
// run_application.
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <glib/gstdio.h>
#include <libsoup/soup.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>

#include "framework/bridge_protocol.h"
#include "framework/gtk_internal.h"
#include "framework/gtk_single_instance.h"

namespace mirvo::fw::gtk {

namespace {

// Written by the first exit() and read once the loop has ended. Only the main thread touches it,
// so it needs no lock.
std::optional<int> requested_exit;

// The chmod is not redundant: g_mkdir_with_parents leaves the mode of a directory that already
// exists as it was, so an older one is narrowed to the owner here.
std::string make_private_dir(const char* base) {
  std::string dir = std::string(base) + "/mirvo";
  g_mkdir_with_parents(dir.c_str(), 0700);
  g_chmod(dir.c_str(), 0700);
  return dir;
}

// Answers one page request. The 404 set up first stands when the URI is not ours or no serve
// function is configured; an exception from serve becomes a 500 with its text, so it cannot unwind
// into WebKit's C code.
void serve_request(WebKitURISchemeRequest* request, gpointer data) {
  auto* app = static_cast<GtkApp*>(data);
  const gchar* uri = webkit_uri_scheme_request_get_uri(request);
  const gchar* raw_path = webkit_uri_scheme_request_get_path(request);
  std::string path = raw_path && *raw_path ? raw_path : "/";
  PageResponse response{404, "text/plain; charset=utf-8", "Not Found", {}};
  if (uri && bridge::is_app_uri(uri) && app->config().serve) {
    try {
      response = app->config().serve(path);
    } catch (const std::exception& e) {
      response = {500, "text/plain; charset=utf-8", e.what(), {}};
    }
  }
  std::string mime = response.mime.empty() ? "application/octet-stream" : response.mime;
  // g_bytes_new copies the body, so WebKit can go on reading the stream after `response` is gone.
  g_autoptr(GBytes) bytes = g_bytes_new(response.body.data(), response.body.size());
  g_autoptr(GInputStream) stream = g_memory_input_stream_new_from_bytes(bytes);
  g_autoptr(WebKitURISchemeResponse) answer =
      webkit_uri_scheme_response_new(stream, static_cast<gint64>(response.body.size()));
  webkit_uri_scheme_response_set_status(answer, static_cast<guint>(response.status), nullptr);
  webkit_uri_scheme_response_set_content_type(answer, mime.c_str());
  // Once headers are set, WebKit takes the type from them only. The response
  // takes the headers over (transfer full).
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_replace(headers, "Content-Type", mime.c_str());
  // Append, unlike the replace above, keeps repeated names: two headers of the same name both
  // reach the page.
  for (const auto& [name, value] : response.headers) {
    soup_message_headers_append(headers, name.c_str(), value.c_str());
  }
  webkit_uri_scheme_response_set_http_headers(answer, headers);
  webkit_uri_scheme_request_finish_with_response(request, answer);
}

// Lets our own origin start out with notifications allowed, so pages need not ask the user first.
// The second list, of refused origins, is empty.
void grant_notifications(WebKitWebContext* context, gpointer) {
  std::string origin_uri = std::string(bridge::kOrigin) + "/";
  g_autoptr(WebKitSecurityOrigin) origin = webkit_security_origin_new_for_uri(origin_uri.c_str());
  g_autoptr(GList) allowed = g_list_append(nullptr, origin);  // the list only borrows
  webkit_web_context_initialize_notification_permissions(context, allowed, nullptr);
}

WebKitWebView* on_create_automation_view(WebKitAutomationSession*, gpointer data) {
  return static_cast<GtkApp*>(data)->create_automation_view();
}

void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer data) {
  auto* app = static_cast<GtkApp*>(data);
  g_autoptr(WebKitApplicationInfo) info = webkit_application_info_new();
  webkit_application_info_set_name(info, app->config().product_name.c_str());
  unsigned major = 0, minor = 0, micro = 0;
  // Parts missing from the version keep their zero: "1.2" is reported as 1.2.0.
  std::sscanf(app->config().version.c_str(), "%u.%u.%u", &major, &minor, &micro);
  webkit_application_info_set_version(info, major, minor, micro);
  webkit_automation_session_set_application_info(session, info);
  g_signal_connect(session, "create-web-view", G_CALLBACK(on_create_automation_view), app);
}

void set_default_icon(const std::vector<uint8_t>& png) {
  if (png.empty()) return;
  g_autoptr(GdkPixbufLoader) loader = gdk_pixbuf_loader_new();
  bool ok = gdk_pixbuf_loader_write(loader, png.data(), png.size(), nullptr);
  // The close stands left of && so that it runs even after a failed write; a loader must be closed
  // before it is released, and its picture is complete only then.
  ok = gdk_pixbuf_loader_close(loader, nullptr) && ok;
  if (GdkPixbuf* icon = ok ? gdk_pixbuf_loader_get_pixbuf(loader) : nullptr) {
    gtk_window_set_default_icon(icon);  // the loader's pixbuf: borrowed
  }
}

struct RunTimer {
  std::function<void()> fn;
};

// Runs once, as G_SOURCE_REMOVE drops the source; the timer itself is freed by the destroy
// function given in run_after. Exceptions stop here because they must not cross GLib's C main
// loop.
gboolean fire_timer(gpointer data) {
  auto* timer = static_cast<RunTimer*>(data);
  try {
    timer->fn();
  } catch (const std::exception& e) {
    log_error(std::string("a timer failed: ") + e.what());
  }
  return G_SOURCE_REMOVE;
}

}  // namespace

// The later members read config_, as the parameter has already been moved from. This holds only
// while config_ is declared before them in the class.
GtkApp::GtkApp(AppConfig config)
    : config_(std::move(config)),
      automation_(config_.automation),
      pool_(std::make_unique<TaskPool>(config_.worker_threads)),
      launcher_(make_launcher(config_)),
      keyring_(make_keyring()) {}

// Must succeed before the first window is created, since create_on_main hands context_ to each
// build.
Status GtkApp::build_context() {
  prepare_renderer();
  std::string data_dir = make_private_dir(g_get_user_data_dir());
  std::string cache_dir = make_private_dir(g_get_user_cache_dir());
  g_autoptr(WebKitWebsiteDataManager) data = webkit_website_data_manager_new(
      "base-data-directory", data_dir.c_str(), "base-cache-directory", cache_dir.c_str(), nullptr);
  context_ = webkit_web_context_new_with_website_data_manager(data);
  if (!context_) return fail("cannot create the web context");

  std::string scheme(bridge::kScheme);
  // WebKit keeps `this` as a bare pointer for each request, so the app has to outlive the context.
  webkit_web_context_register_uri_scheme(context_, scheme.c_str(), serve_request, this, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context_);
  webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
  g_signal_connect(context_, "initialize-notification-permissions", G_CALLBACK(grant_notifications),
                   nullptr);

  if (automation_) {
    webkit_web_context_set_automation_allowed(context_, TRUE);
    g_signal_connect(context_, "automation-started", G_CALLBACK(on_automation_started), this);
  }
  return {};
}

WindowPtr GtkApp::get_window(const std::string& label) { return find(label); }

// Hands out a shared pointer copied under the lock, so the window stays valid for the caller even
// if forget() drops it from the map meanwhile.
std::shared_ptr<WebWindow> GtkApp::find(const std::string& label) {
  std::lock_guard lock(windows_mutex_);
  auto it = windows_.find(label);
  return it == windows_.end() ? nullptr : it->second;
}

// The erase comes first so that the search below cannot pick the departing window again. A null
// `view`, passed after a failed build, leaves first_view_ as it is.
void GtkApp::forget(const std::string& label, WebKitWebView* view) {
  std::lock_guard lock(windows_mutex_);
  windows_.erase(label);
  if (view && view == first_view_) {
    // New views are related to a living one, so they keep sharing its web
    // process; with none left the next view starts afresh.
    first_view_ = nullptr;
    for (auto& [other, window] : windows_) {
      if (window->alive() && window->view()) {
        first_view_ = window->view();
        break;
      }
    }
  }
}

Result<WindowPtr> GtkApp::create_window(const WindowOptions& options) {
  return on_main([this, &options] { return create_on_main(options); });
}

// Belongs on the main thread. The label check and the insert take the lock separately, and it is
// running creations one after another there that keeps two windows from claiming the same label.
Result<WindowPtr> GtkApp::create_on_main(const WindowOptions& options) {
  if (options.label.empty()) return fail("a window needs a label");
  if (find(options.label)) return fail("a window labelled " + options.label + " already exists");
  auto window = std::make_shared<WebWindow>(*this, options);
  {
    // In the map before building, so an owner lookup or an early event finds it.
    std::lock_guard lock(windows_mutex_);
    windows_[options.label] = window;
  }
  // A failed build gives the label back, so a later attempt with it is not refused as a duplicate.
  if (auto st = window->build(context_, first_view_); !st) {
    forget(options.label, nullptr);
    return fail(st.error());
  }
  if (!first_view_) first_view_ = window->view();
  return WindowPtr(window);
}

WebKitWebView* GtkApp::create_automation_view() {
  WindowOptions options;
  options.label = "automation-" + std::to_string(++automation_windows_);
  options.title = config_.product_name;
  options.decorations = true;
  options.transparent = false;
  options.resizable = true;
  // WebDriver asks for a browsing context of its own at session start; it
  // stays hidden so the desktop shows only the program's windows.
  options.visible = false;
  options.focused = false;
  // Calls create_on_main directly because WebKit's signal already arrives on the main thread. The
  // cast below holds since that function makes nothing but WebWindow objects.
  auto created = create_on_main(options);
  if (!created) return nullptr;
  return std::static_pointer_cast<WebWindow>(*created)->view();
}

// The first code wins: exit(3) followed by exit(0) ends the process with 3. From another thread
// the work is posted, because gtk_main_quit belongs to the thread running the loop.
void GtkApp::exit(int code) {
  auto quit = [code] {
    if (!requested_exit) requested_exit = code;
    gtk_main_quit();
  };
  if (on_main_thread()) {
    quit();
  } else {
    post(quit);
  }
}

void GtkApp::spawn(std::function<void()> task) { pool_->spawn(std::move(task)); }

void GtkApp::spawn_waiting(std::function<void()> task) { TaskPool::spawn_waiting(std::move(task)); }

// The function moves to the heap because it must survive this call; the destroy function frees it
// after the timer has fired or if the source is removed earlier.
void GtkApp::run_after(unsigned delay_ms, std::function<void()> fn) {
  g_timeout_add_full(G_PRIORITY_DEFAULT, delay_ms, fire_timer, new RunTimer{std::move(fn)},
                     [](gpointer data) { delete static_cast<RunTimer*>(data); });
}

// Capturing `options` by reference works because on_main waits for the result. tray_ is replaced
// only once the new tray exists, so a failure keeps the current one.
Status GtkApp::build_tray(TrayOptions options) {
  return on_main([this, &options]() -> Status {
    auto tray = build_status_notifier_tray(std::move(options));
    if (!tray) return fail(tray.error());
    tray_ = std::move(*tray);
    return {};
  });
}

}  // namespace mirvo::fw::gtk

namespace mirvo::fw {

// Returns only on failure. A forwarded launch and a normal end both leave the process from inside
// this function.
RunError run_application(AppConfig config, int argc, char** argv) {
  // Has to precede gtk_init_check, which opens the display.
  gdk_set_allowed_backends("x11");
  // Decided before the display is opened: a second launch needs none.
  ClaimResult claim = claim_single_instance(config.identifier, argc, argv);
  if (claim.forwarded) std::exit(0);

  if (!gtk_init_check(&argc, &argv)) {
    return {RunFailure::Build, "cannot open the X11 display"};
  }
  gtk::mark_main_thread();
  if (!config.product_name.empty()) g_set_application_name(config.product_name.c_str());
  // The name and icon are read before `config` is moved into the app below; after that only
  // app->config() holds them.
  gtk::set_default_icon(config.default_icon_png);

  // Lives until the process ends: worker threads and callbacks refer to it.
  auto* app = new gtk::GtkApp(std::move(config));
  if (auto st = app->build_context(); !st) return {RunFailure::Build, st.error()};

  if (claim.instance) {
    claim.instance->listen([app](ForwardedLaunch launch) {
      if (app->config().on_second_instance) {
        app->config().on_second_instance(*app, launch.args, launch.cwd);
      }
    });
  }

  std::optional<std::string> setup_error;
  // Lives on this stack frame, which is enough: gtk_main() below keeps the frame in place while
  // the callback runs.
  struct SetupCall {
    gtk::GtkApp* app;
    std::optional<std::string>* error;
  } call{app, &setup_error};
  // Setup runs inside the loop, so its gtk_main_quit has a loop to end. The high priority puts it
  // ahead of events and timers of default priority that are ready at the same time.
  g_idle_add_full(
      G_PRIORITY_HIGH,
      [](gpointer data) -> gboolean {
        auto* c = static_cast<SetupCall*>(data);
        if (c->app->config().setup) {
          Status st;
          try {
            st = c->app->config().setup(*c->app);
          } catch (const std::exception& e) {
            st = fail(e.what());
          }
          if (!st) {
            *c->error = st.error();
            gtk_main_quit();
          }
        }
        return G_SOURCE_REMOVE;
      },
      &call, nullptr);

  gtk_main();

  // A setup failure takes precedence over a code given to exit(); without either, the process ends
  // with 0.
  if (setup_error) return {RunFailure::Setup, *setup_error};
  int code = gtk::requested_exit.value_or(0);
  // std::_Exit runs no destructors and need not flush stdio, so the tray, the instance claim and
  // both output streams are dealt with by hand first.
  app->release_tray();
  claim.instance.reset();
  std::fflush(stdout);
  std::fflush(stderr);
  // Worker threads may still be running commands; static destructors must
  // not run under them. The web processes end when their connection closes,
  // and web storage is written by them, not by this process.
  std::_Exit(code);
}

}  // namespace mirvo::fw
