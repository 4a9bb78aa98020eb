// One running instance per identifier, decided before gtk_init.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace mirvo::fw {

struct ForwardedLaunch {
  std::vector<std::string> args;
  std::string cwd;
};

class SingleInstance {
 public:
  virtual ~SingleInstance() = default;
  // Starts accepting forwarded launches on the default GLib main context;
  // on_launch runs on the main thread.
  virtual void listen(std::function<void(ForwardedLaunch)> on_launch) = 0;
};

struct ClaimResult {
  // Set when this process is the running instance.
  std::unique_ptr<SingleInstance> instance;
  // True when another instance runs: the launch was forwarded (or waited at
  // most 10 s for it) and the process must end with code 0.
  bool forwarded = false;
};

// Claims `identifier` for this process. Needs no display.
ClaimResult claim_single_instance(const std::string& identifier, int argc, char** argv);

}  // namespace mirvo::fw
