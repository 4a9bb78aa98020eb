// Opening a feature window by label: found, made, or taken from the winner
// of a race between two first opens.

#include "open_window.h"

#include <gtest/gtest.h>

#include <functional>

#include "fake/fake_app.h"
#include "main_window.h"
#include "pet_window.h"
#include "settings_window.h"
#include "sticky_window.h"

using namespace mirvo;
using fake::FakeApp;

namespace {

using Strings = std::vector<std::string>;

// A FakeApp whose creations lose a race: another thread's window of the same
// label appears just before each creation, which then fails as the
// framework's would.
class RacingApp final : public fw::App {
 public:
  FakeApp inner;

  fw::WindowPtr get_window(const std::string& label) override { return inner.get_window(label); }
  Result<fw::WindowPtr> create_window(const fw::WindowOptions& options) override {
    inner.add_window(options);
    return fail("a window labelled " + options.label + " already exists");
  }
  Status emit(const std::string& event, const json& payload) override {
    return inner.emit(event, payload);
  }
  void exit(int code) override { inner.exit(code); }
  void spawn(std::function<void()> task) override { inner.spawn(std::move(task)); }
  void spawn_waiting(std::function<void()> task) override { inner.spawn_waiting(std::move(task)); }
  void run_after(unsigned delay_ms, std::function<void()> fn) override {
    inner.run_after(delay_ms, std::move(fn));
  }
  Status build_tray(fw::TrayOptions options) override {
    return inner.build_tray(std::move(options));
  }
  Result<std::optional<std::string>> save_dialog(const fw::SaveDialogOptions& options) override {
    return inner.save_dialog(options);
  }
  fw::Launcher& launcher() override { return inner.launcher(); }
  fw::Keyring& keyring() override { return inner.keyring(); }
};

fw::WindowOptions labelled(const std::string& label) {
  fw::WindowOptions o;
  o.label = label;
  return o;
}

}  // namespace

TEST(OpenWindow, FindsMakesOrReportsTheFailure) {
  FakeApp app;
  app.add_window(labelled("main"));
  auto found = open_window(app, labelled("main"), "cannot: ");
  ASSERT_TRUE(found) << found.error();
  EXPECT_FALSE(found->created);
  EXPECT_EQ(found->window, app.get_window("main"));

  auto made = open_window(app, labelled("pet"), "cannot: ");
  ASSERT_TRUE(made) << made.error();
  EXPECT_TRUE(made->created);
  EXPECT_EQ(made->window, app.get_window("pet"));

  app.fail("create sticky", "no display");
  auto failed = open_window(app, labelled("sticky"), "cannot: ");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "cannot: no display");
}

TEST(OpenWindow, TheLoserOfARaceTakesTheWinnersWindow) {
  RacingApp app;
  auto opened = open_window(app, labelled("pet"), "cannot: ");
  ASSERT_TRUE(opened) << opened.error();
  EXPECT_FALSE(opened->created);
  EXPECT_EQ(opened->window, app.get_window("pet"));
}

// Every feature window's first open goes through the same path: a lost race
// is no failure, and the winner's window is the one used.
TEST(OpenWindow, EveryFeatureWindowSurvivesALostRace) {
  struct Case {
    const char* name;
    std::string label;
    std::function<bool(fw::App&)> open;
    std::string expected_op;  // done on the winner's window
  };
  const std::vector<Case> cases = {
      {"main", "main", [](fw::App& app) { return bool(reveal_main_window(app)); }, "main.show"},
      {"pet", "pet", [](fw::App& app) { return bool(show_pet_window(app)); }, "pet.show"},
      {"sticky", "sticky", [](fw::App& app) { return bool(show_sticky_window(app, false)); },
       "sticky.show_unfocused"},
      {"settings", "settings",
       [](fw::App& app) { return bool(open_settings_window(app, "pet", std::nullopt)); },
       "settings.show"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RacingApp app;
    if (c.label == "sticky") app.inner.add_window(labelled("main"));
    EXPECT_TRUE(c.open(app));
    ASSERT_TRUE(app.get_window(c.label));
    const Strings done = app.inner.log_matching(c.label + ".");
    EXPECT_NE(std::find(done.begin(), done.end(), c.expected_op), done.end());
  }
}
