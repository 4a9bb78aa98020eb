// The fake's application runner: no event loop, only setup.
#include "fake/fake_app.h"

namespace mirvo::fake {

namespace {

// Guards the three values below; both setters, last_run and run_application touch them only while
// holding it.
std::mutex run_mutex;
std::optional<FakeRun> latest;
fw::RunError run_result{fw::RunFailure::Build, "the fake framework has no event loop"};
std::function<void(FakeApp&)> run_prepare;

}  // namespace

std::optional<FakeRun> last_run() {
  std::lock_guard lock(run_mutex);
  return latest;
}

void set_run_result(fw::RunError error) {
  std::lock_guard lock(run_mutex);
  run_result = std::move(error);
}

void set_run_prepare(std::function<void(FakeApp&)> prepare) {
  std::lock_guard lock(run_mutex);
  run_prepare = std::move(prepare);
}

}  // namespace mirvo::fake

namespace mirvo::fw {

RunError run_application(AppConfig config, int argc, char** argv) {
  using namespace mirvo::fake;
  FakeRun run;
  run.app = std::make_shared<FakeApp>();
  for (int i = 0; i < argc; ++i) run.args.emplace_back(argv[i]);
  run.config = std::move(config);
  std::function<void(FakeApp&)> prepare;
  {
    // Copies what is needed and releases the lock before the callbacks run. The mutex is not
    // recursive, so a prepare or setup that called last_run or a setter under it would deadlock.
    std::lock_guard lock(run_mutex);
    // Recorded before setup, so a run whose setup fails can still be inspected; the copy shares
    // the FakeApp that setup then changes.
    latest = run;
    prepare = run_prepare;
  }
  run.app->set_config(run.config);
  if (prepare) prepare(*run.app);
  if (run.config.setup) {
    if (auto st = run.config.setup(*run.app); !st) return {RunFailure::Setup, st.error()};
  }
  std::lock_guard lock(run_mutex);
  return run_result;
}

}  // namespace mirvo::fw
