// Building and running the application. The program's implementation
// (gtk_app.cpp) runs GTK's main loop on the calling thread, which becomes the
// main thread; the host tests' fake (host/tests/fake/fake_run.cpp) runs no
// loop: it calls setup on the calling thread and returns.
#pragma once

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "framework/framework.h"

namespace mirvo::fw {

// One answer of the page server.
struct PageResponse {
  int status = 200;
  std::string mime;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;  // besides Content-Type
};

struct AppConfig {
  std::string identifier;  // single-instance key, e.g. "com.mirvo.desk"
  std::string product_name;
  std::string version;
  // Answers a page request by path ("/index.html"); never reads the disk.
  std::function<PageResponse(const std::string& path)> serve;
  // Which windows may call which page-side framework operations
  // ("window:setPosition", "event:emit", ...).
  std::vector<std::string> capability_windows;
  std::vector<std::string> capability_permissions;
  std::vector<uint8_t> default_icon_png;  // empty: no default icon
  // Called on the main thread (the GTK loop's) for every forwarded launch.
  std::function<void(App&, const std::vector<std::string>& args, const std::string& cwd)>
      on_second_instance;
  // Returns false when the name is not a host command (the bridge then
  // rejects with "Command <name> not found"). Called on the main thread.
  std::function<bool(App&, const std::string& name, const json& args,
                     const std::string& window_label, Responder respond)>
      command_handler;
  // Called once on the main thread as the loop starts (a high-priority idle
  // run, ahead of work queued at the default priority).
  std::function<Status(App&)> setup;

  // WebDriver may drive the web views (the user's MIRVO_AUTOMATION=1).
  bool automation = false;
  // Workers of App::spawn; 0: one per processor.
  unsigned worker_threads = 0;
  // When set, every launch is appended to this file as one JSON line
  // instead of happening (end-to-end tests).
  std::string launch_log;
  // The title of the chooser a page's file input opens, from the MIME types
  // the input accepts (empty: any file). Unset: WebKit shows its own.
  std::function<std::string(const std::vector<std::string>& mime_types)> file_chooser_title;
};

enum class RunFailure { Build, Setup };

struct RunError {
  RunFailure kind;
  std::string text;
};

// Builds the application (the single-instance check happens here: a second
// launch forwards its arguments and folder and ends the process with 0),
// calls setup and runs the event loop. Returns only with a failure to build
// (no display, no web context) or a failed setup; otherwise the loop runs
// until App::exit, and the process ends there with its code (std::_Exit,
// without static destructors: worker threads may still be running).
RunError run_application(AppConfig config, int argc, char** argv);

}  // namespace mirvo::fw
