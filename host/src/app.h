// Start-up, single instance and quitting.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include "context.h"
#include "framework/run.h"

namespace mirvo {

// The host's entry: builds the context on its own thread, hands everything
// to the framework and runs the event loop. Returns the process exit code
// (101) only when start-up fails, after writing one line to stderr; on
// success the process ends inside the loop.
int run(int argc, char** argv);

inline constexpr std::size_t kContextStackSize = 8 * 1024 * 1024;
inline constexpr int kStartupFailureCode = 101;

// Runs build on a new thread named "mirvo-context" with the given stack size
// and waits for it. Errors: "unable to create thread with 8MiB stack: <why>"
// when the thread cannot start; "the generated application context panicked
// during creation: <what>" when build throws.
Result<AppContext> build_context_on_thread(std::function<AppContext()> build = build_app_context,
                                           std::size_t stack_size = kContextStackSize);

// The stderr line for a failed run of the framework.
std::string run_error_text(const fw::RunError& error);

// The config handed to the framework (without the context's parts filled in
// when ctx is null).
fw::AppConfig make_app_config(const AppContext& ctx);

// Sets the run's switches from the environment: MIRVO_AUTOMATION=1 lets
// WebDriver drive the program; for the end-to-end tests,
// MIRVO_TEST_LAUNCH_LOG records launches instead of running them and
// MIRVO_TEST_WORKER_THREADS sets the number of workers. `get` reads one
// variable (null when unset).
void apply_environment(fw::AppConfig& config, const std::function<const char*(const char*)>& get);

// The setup hook: managed state, the pet window, the tray.
Status setup_app(fw::App& app);

// A forwarded second launch; its arguments and folder are ignored.
void on_second_instance(fw::App& app, const std::vector<std::string>& args, const std::string& cwd);

// Host command (sync): ends the program with exit code 0.
fw::CommandResult quit_mirvo(fw::App& app);

}  // namespace mirvo
