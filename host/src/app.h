// Start-up, single instance and quitting.
#pragma once

#include <iosfwd>
#include <string>
#include <vector>

#include "framework/run.h"

namespace mirvo {

// The host's entry: builds the context on its own thread, hands everything
// to the framework and runs the event loop. Returns the process exit code
// only when start-up fails (101); on success the process ends in the loop.
int run(int argc, char** argv);

// The setup hook: managed state, the pet window, the tray.
Status setup_app(fw::App& app);

// A forwarded second launch; its arguments and folder are ignored.
void on_second_instance(fw::App& app, const std::vector<std::string>& args,
                        const std::string& cwd);

// Host command (sync): ends the program with exit code 0.
fw::CommandResult quit_mirvo(fw::App& app);

}  // namespace mirvo
