/*
 * Starts the program and wires the host's parts into the framework. run builds the application
 * context on a separate thread, turns it into a config full of callbacks, lets the environment
 * adjust that config and hands it to the framework's loop. From then on control comes back through
 * those callbacks, such as setup_app for the first windows and tray, and on_second_instance for a
 * later launch. The config must be complete before the hand-over, because it is moved away.
 */
#include "app.h"

#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>

#include "commands.h"
#include "main_window.h"
#include "pet_window.h"
#include "secrets.h"
#include "settings_window.h"
#include "sticky_window.h"
#include "tray.h"

namespace mirvo {

namespace {

// Lives on the waiting caller's stack and is shared with the new thread without a lock; the join
// orders the accesses. An empty result means the build failed and error says why.
struct ContextJob {
  std::function<AppContext()> build;
  std::optional<AppContext> result;
  std::string error;
};

void* context_thread(void* arg) {
  auto* job = static_cast<ContextJob*>(arg);
  // Linux limits thread names to 15 characters; this one has 13.
  pthread_setname_np(pthread_self(), "mirvo-context");
  // An exception leaving a thread's start routine would terminate the process, so it is turned
  // into text for the caller.
  try {
    job->result = job->build();
  } catch (const std::exception& e) {
    job->error = e.what();
  } catch (...) {
    job->error = "unknown error";
  }
  return nullptr;
}

}  // namespace

Result<AppContext> build_context_on_thread(std::function<AppContext()> build,
                                           std::size_t stack_size) {
  ContextJob job{std::move(build), std::nullopt, {}};
  pthread_attr_t attr;
  int rc = pthread_attr_init(&attr);
  // pthread calls return their error instead of setting errno. The first failure stays in rc and
  // skips the later steps.
  if (rc == 0) rc = pthread_attr_setstacksize(&attr, stack_size);
  pthread_t thread{};
  if (rc == 0) rc = pthread_create(&thread, &attr, context_thread, &job);
  pthread_attr_destroy(&attr);
  if (rc != 0)
    return fail(std::string("unable to create thread with 8MiB stack: ") + std::strerror(rc));
  // Until the join returns, the other thread may still be writing to job, so neither reading it
  // nor leaving this function is allowed earlier.
  pthread_join(thread, nullptr);
  if (!job.result)
    return fail("the generated application context panicked during creation: " + job.error);
  return std::move(*job.result);
}

std::string run_error_text(const fw::RunError& error) {
  if (error.kind == fw::RunFailure::Setup)
    return "Failed to setup app: error encountered during setup hook: " + error.text;
  return "failed to run Mirvo: " + error.text;
}

fw::AppConfig make_app_config(const AppContext& ctx) {
  fw::AppConfig config;
  config.identifier = ctx.identifier;
  config.product_name = ctx.product_name;
  config.version = ctx.version;
  config.serve = [](const std::string& path) { return serve_page(path); };
  config.capability_windows = ctx.capability_windows;
  config.capability_permissions = ctx.capability_permissions;
  config.default_icon_png = ctx.default_icon_png;
  config.on_second_instance = on_second_instance;
  config.command_handler = dispatch_command;
  config.setup = setup_app;
  config.file_chooser_title = file_chooser_title;
  return config;
}

void apply_environment(fw::AppConfig& config, const std::function<const char*(const char*)>& get) {
  const char* automation = get("MIRVO_AUTOMATION");
  // Only the exact value "1" switches automation on; "true", an empty value or an unset variable
  // all switch it off.
  config.automation = automation && std::strcmp(automation, "1") == 0;
  if (const char* log = get("MIRVO_TEST_LAUNCH_LOG"); log && *log) config.launch_log = log;
  if (const char* workers = get("MIRVO_TEST_WORKER_THREADS"); workers && *workers) {
    char* end = nullptr;
    const unsigned long n = std::strtoul(workers, &end, 10);
    // The whole text must be a number from 1 to 64: "8" is taken, while "8x", "0" and "65" leave
    // the config's own value. "-1" wraps to a huge number and is refused too.
    if (*end == '\0' && n > 0 && n <= 64) config.worker_threads = static_cast<unsigned>(n);
  }
}

int run(int argc, char** argv) {
  auto ctx = build_context_on_thread();
  if (!ctx) {
    std::fprintf(stderr, "%s\n", ctx.error().c_str());
    return kStartupFailureCode;
  }
  fw::AppConfig config = make_app_config(*ctx);
  apply_environment(config, [](const char* name) { return std::getenv(name); });
  fw::RunError error = fw::run_application(std::move(config), argc, argv);
  std::fprintf(stderr, "%s\n", run_error_text(error).c_str());
  return kStartupFailureCode;
}

Status setup_app(fw::App& app) {
  // Managed state goes in first, so it is in place by the time the pet window and the tray exist.
  app.manage(std::make_shared<StickyCollapsed>());
  app.manage(std::make_shared<SecretMemory>());
  // The pet is best effort at start: without it the program runs with the
  // tray only. ensure_pet_window also registers the pet's close handler.
  if (auto pet = ensure_pet_window(app)) {
    (void)place_pet_window(**pet);
    (void)(*pet)->show();
  }
  // Unlike a missing pet, a tray that cannot be built is returned as the result of set-up.
  return build_tray(app);
}

void on_second_instance(fw::App& app, const std::vector<std::string>&, const std::string&) {
  if (auto main = app.get_window("main")) {
    // A failed visibility query counts as hidden. A hidden main window stays hidden if there is a
    // pet to show instead; it is revealed only when there is none.
    auto visible = main->is_visible();
    if (visible && *visible) {
      (void)main->unminimize();
      (void)main->set_focus();
      return;
    }
  }
  if (auto pet = app.get_window("pet")) {
    (void)pet->show();
    (void)pet->set_focus();
    return;
  }
  (void)reveal_main_window(app);
}

fw::CommandResult quit_mirvo(fw::App& app) {
  app.exit(0);
  return json(nullptr);
}

}  // namespace mirvo
