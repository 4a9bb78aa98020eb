// The pet window: first placement, show/hide commands, close handling.

#include "pet_window.h"

#include <gtest/gtest.h>

#include <climits>

#include "fake/fake_app.h"

using namespace mirvo;
using fake::FakeApp;
using fw::Monitor;
using fw::Position;
using fw::Size;

namespace {

using Strings = std::vector<std::string>;

// Folds a command result into one string so a table row can expect success and failure alike:
// "<ok>" stands for success, which carries no error to read, and anything else is the error text
// compared verbatim.
std::string error_of(const fw::CommandResult& r) { return r ? "<ok>" : r.error(); }

}  // namespace

// Each axis is the monitor's far edge minus the pet size and a fixed margin, 42 across and 92
// down, but not less than the monitor's origin plus 8. Full HD gives 1920 - 220 - 42 = 1658 and
// 1080 - 260 - 92 = 728. The 200 x 300 monitor at (100, 50) would give (38, -2), so the floor
// (108, 58) wins. Widths 270 and 271 pin the boundary: 270 - 220 - 42 = 8 equals the floor, one
// more pixel gives 9.
TEST(PetFirstPlace, Table) {
  struct Case {
    const char* what;
    Monitor monitor;
    Size pet;
    Position expected;
  };
  const Case cases[] = {
      {"full HD at the origin",
       FakeApp::make_monitor("a", {0, 0}, {1920, 1080}),
       {220, 260},
       {1658, 728}},
      {"offsets do not grow with the scale",
       FakeApp::make_monitor("b", {0, 0}, {2560, 1440}, 1.5),
       {330, 390},
       {2188, 958}},
      {"a monitor left of the primary",
       FakeApp::make_monitor("c", {-1920, 0}, {1920, 1080}),
       {220, 260},
       {-262, 728}},
      {"a monitor above the primary",
       FakeApp::make_monitor("d", {0, -1080}, {1920, 1080}),
       {220, 260},
       {1658, -352}},
      {"a monitor smaller than the pet: the floor on both axes",
       FakeApp::make_monitor("e", {100, 50}, {200, 300}),
       {220, 260},
       {108, 58}},
      {"floor on one axis only",
       FakeApp::make_monitor("f", {0, 0}, {1920, 300}),
       {220, 260},
       {1658, 8}},
      {"exactly at the floor", FakeApp::make_monitor("g", {0, 0}, {270, 360}), {220, 260}, {8, 8}},
      {"one past the floor", FakeApp::make_monitor("h", {0, 0}, {271, 361}), {220, 260}, {9, 9}},
      {"empty monitor", FakeApp::make_monitor("i", {0, 0}, {0, 0}), {0, 0}, {8, 8}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(pet_first_place(c.monitor, c.pet), c.expected);
  }
}

// Wrapping happens before the larger value is picked, so the order of operations matters. In the
// first row INT32_MAX - 4 + 100 - 10 - 42 lands on INT32_MIN + 43, while the floor wraps to
// INT32_MIN + 3 and loses. In the second row the width counts as -1, giving -263, so the floor of
// 8 wins.
TEST(PetFirstPlace, WrapsAtThirtyTwoBitsWithoutUndefinedBehaviour) {
  // Each sum wraps as 32-bit two's complement; the comparison is signed.
  struct Case {
    Position pos;
    Size mon;
    Size pet;
    Position expected;
  };
  const Case cases[] = {
      // Both sums pass INT32_MAX and wrap; the right-edge term stays the larger.
      {{INT32_MAX - 4, 0}, {100, 1080}, {10, 260}, {INT32_MIN + 43, 728}},
      // A width beyond INT32_MAX is read as a negative 32-bit number.
      {{0, 0}, {0xFFFFFFFFu, 1080}, {220, 260}, {8, 728}},
      // So is a pet width: 0xFFFFFFF0 counts as -16.
      {{0, 0}, {1920, 1080}, {0xFFFFFFF0u, 260}, {1920 + 16 - 42, 728}},
      // Subtracting below INT32_MIN wraps to the top of the range.
      {{INT32_MIN, INT32_MIN}, {0, 0}, {0, 0}, {INT32_MAX - 41, INT32_MAX - 91}},
  };
  for (const auto& c : cases) {
    Monitor m = FakeApp::make_monitor("w", c.pos, c.mon);
    EXPECT_EQ(pet_first_place(m, c.pet), c.expected)
        << "at " << c.pos.x << "," << c.pos.y << " size " << c.mon.width << "x" << c.mon.height;
  }
}

TEST(PlacePetWindow, UsesTheCurrentMonitorThenThePrimaryAndReportsEachFailure) {
  FakeApp app;
  auto pet = ensure_pet_window(app);
  ASSERT_TRUE(pet);

  // On its current monitor, a 2560 x 1440 one at x = 1920.
  app.set_current_monitor("pet", FakeApp::make_monitor("right", {1920, 0}, {2560, 1440}));
  ASSERT_TRUE(place_pet_window(**pet));
  // The monitor's own origin has to be added: 1920 + 2560 - 220 - 42 = 4218 across, and 1440 - 260
  // - 92 = 1088 down.
  EXPECT_EQ(app.window_state("pet")->position, (Position{1920 + 2560 - 220 - 42, 1440 - 260 - 92}));

  // No current monitor: the primary is used.
  app.set_current_monitor("pet", std::nullopt);
  ASSERT_TRUE(place_pet_window(**pet));
  EXPECT_EQ(app.window_state("pet")->position, (Position{1658, 728}));

  struct Case {
    const char* what;
    std::function<void()> arrange;
    std::string error;
  };
  // The rows rely on the current monitor still being unset from above; otherwise the primary would
  // not be asked for and the first two rows could not fail. Each injected failure is set to strike
  // once, so it doesn't leak into the next row.
  const Case cases[] = {
      {"no current and no primary monitor", [&] { app.set_primary_monitor(std::nullopt); },
       "没有找到可用屏幕。"},
      {"the primary query fails (its text is dropped)",
       [&] { app.fail_once("pet.primary_monitor", "x11 gone"); }, "没有找到可用屏幕。"},
      {"the current-monitor query fails",
       [&] { app.fail_once("pet.current_monitor", "no screen"); }, "无法读取屏幕信息：no screen"},
      {"the size query fails", [&] { app.fail_once("pet.outer_size", "no size"); },
       "无法读取桌宠尺寸：no size"},
      {"the move fails", [&] { app.fail_once("pet.set_position", "refused"); },
       "无法定位桌宠：refused"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Undoes the first row, which removes the primary monitor. Without this the size and move rows
    // would stop at the missing monitor before reaching the call they are meant to fail.
    app.set_primary_monitor(FakeApp::make_monitor("primary", {0, 0}, {1920, 1080}));
    // A position that placement on this monitor can't produce, since it would give (1658, 728).
    // Any move therefore shows up in the last check.
    app.edit_window("pet", [](fake::WindowState& s) { s.position = {5, 5}; });
    c.arrange();
    auto placed = place_pet_window(**pet);
    ASSERT_FALSE(placed);
    EXPECT_EQ(placed.error(), c.error);
    EXPECT_EQ(app.window_state("pet")->position, (Position{5, 5})) << "a failure moves nothing";
  }
}

TEST(EnsurePetWindow, CreatesOnceHiddenUnfocusedOnTopWithoutTaskbarButton) {
  FakeApp app;
  auto first = ensure_pet_window(app);
  auto second = ensure_pet_window(app);
  ASSERT_TRUE(first && second);
  // Both calls must yield the same window, and the log must hold a single creation.
  EXPECT_EQ(*first, *second);
  EXPECT_EQ(app.log_matching("create"), Strings{"create pet"});
  auto s = *app.window_state("pet");
  EXPECT_EQ(s.options.page, "pet.html");
  EXPECT_EQ(s.options.title, "Mirvo");
  EXPECT_EQ(s.options.width, 220);
  EXPECT_EQ(s.options.height, 260);
  EXPECT_FALSE(s.options.visible);
  EXPECT_FALSE(s.options.focused);
  EXPECT_TRUE(s.options.always_on_top);
  EXPECT_TRUE(s.options.skip_taskbar);
  EXPECT_FALSE(s.options.resizable);
  EXPECT_FALSE(s.options.decorations);
  EXPECT_TRUE(s.options.transparent);
  EXPECT_FALSE(s.options.center);
  EXPECT_TRUE(s.options.owner.empty());
  // The second call must not attach another close handler, or a single close would be announced
  // twice.
  EXPECT_EQ(s.handler_count, 1u);

  // A fresh app is needed because the first one already has its pet, and an existing pet is
  // returned without a creation that could fail.
  FakeApp broken;
  broken.fail("create pet", "no display");
  auto failed = ensure_pet_window(broken);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "无法创建桌宠窗口：no display");
}

TEST(PetWindowCommands, ShowRunsTheUndockHookThenShowsAndKeepsOnTop) {
  EXPECT_EQ(kPetUndockScript.size(), 61u);
  // The && guard makes the script do nothing on a page that has not defined the hook, instead of
  // throwing.
  EXPECT_EQ(kPetUndockScript, "window.__MIRVO_PET_UNDOCK__ && window.__MIRVO_PET_UNDOCK__();");

  FakeApp app;
  auto r = show_pet_window(app);
  ASSERT_TRUE(r);
  // Success carries a JSON null as its value, not an empty result.
  EXPECT_EQ(*r, json(nullptr));
  // The whole log is compared, so order counts: the undock script runs before the window becomes
  // visible, and staying on top is asked for again after showing, even though the window was
  // created that way.
  EXPECT_EQ(app.log(), (Strings{"create pet", "pet.eval", "pet.show", "pet.set_always_on_top"}));
  auto s = *app.window_state("pet");
  EXPECT_EQ(s.scripts, Strings{std::string(kPetUndockScript)});
  EXPECT_TRUE(s.visible);
  EXPECT_TRUE(s.always_on_top);
}

TEST(PetWindowCommands, ShowFailures) {
  struct Case {
    std::string op;
    std::string expected;  // "<ok>": the command still succeeds
    bool shown;
  };
  // Creating and showing are essential and their errors reach the caller. The script and the
  // on-top request are best effort: their failure is dropped and the pet still appears.
  const Case cases[] = {
      {"create pet", "无法创建桌宠窗口：boom", false},
      {"pet.show", "无法显示桌宠：boom", false},
      {"pet.eval", "<ok>", true},
      {"pet.set_always_on_top", "<ok>", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.op);
    FakeApp app;
    app.fail(c.op, "boom");
    EXPECT_EQ(error_of(show_pet_window(app)), c.expected);
    auto s = app.window_state("pet");
    // When creation fails there is no window state at all, so the optional is tested before it is
    // read and a missing window counts as not shown.
    EXPECT_EQ(s && s->visible, c.shown);
    if (c.op == "pet.show") {
      EXPECT_TRUE(s.has_value()) << "a window created by a failing show stays created";
      // A failed show returns at once, before the on-top request.
      EXPECT_TRUE(app.log_matching("pet.set_always_on_top").empty());
    }
  }
}

TEST(PetWindowCommands, HideWithoutAPetCreatesNothing) {
  FakeApp app;
  EXPECT_EQ(*hide_pet_window(app), json(nullptr));
  EXPECT_TRUE(app.window_labels().empty());
  // The empty log shows that hide only looks the window up; it neither creates one nor sends it a
  // request.
  EXPECT_TRUE(app.log().empty());

  ASSERT_TRUE(show_pet_window(app));
  EXPECT_EQ(*hide_pet_window(app), json(nullptr));
  EXPECT_FALSE(app.window_state("pet")->visible);

  // The pet is already hidden here, yet the error still comes back, so hide passes the request on
  // without first checking visibility.
  app.fail("pet.hide", "stuck");
  EXPECT_EQ(error_of(hide_pet_window(app)), "无法隐藏桌宠：stuck");
}

TEST(PetCloseHandler, CloseHidesAndAnnouncesOtherEventsDoNothing) {
  FakeApp app;
  ASSERT_TRUE(show_pet_window(app));
  // Drops the entries left by showing the pet, so the exact comparisons below see only what the
  // events cause.
  app.clear_log();
  for (auto kind : {fw::WindowEventKind::Moved, fw::WindowEventKind::Resized,
                    fw::WindowEventKind::Focused, fw::WindowEventKind::Unfocused,
                    fw::WindowEventKind::ScaleFactorChanged, fw::WindowEventKind::Destroyed})
    app.fire("pet", {kind, {1, 2}, {3, 4}});
  EXPECT_TRUE(app.log().empty());

  app.request_close("pet");
  // Hiding comes first and the announcement second, so a listener hears of it after the hide was
  // attempted.
  EXPECT_EQ(app.log(), (Strings{"pet.hide", "emit mirvo://pet-hidden"}));
  EXPECT_FALSE(app.window_state("pet")->visible);
  EXPECT_EQ(app.emitted(), (std::vector<fake::Emitted>{{"mirvo://pet-hidden", nullptr}}));

  // A failed hide does not stop the announcement.
  app.fail("pet.hide", "x");
  app.request_close("pet");
  // One announcement from the first close and one from the close whose hide failed.
  EXPECT_EQ(app.emitted().size(), 2u);
}

TEST(PetCloseHandler, APetCreatedAfterAFailedStartStillHidesOnClose) {
  // The window made later by show_pet_window (not by start-up) carries the
  // same close handler.
  FakeApp app;
  app.fail("create pet", "not yet");
  EXPECT_FALSE(show_pet_window(app));
  // An injected failure stays in force until cleared, so the second show would otherwise fail as
  // well.
  app.clear_failure("create pet");
  ASSERT_TRUE(show_pet_window(app));
  app.request_close("pet");
  EXPECT_FALSE(app.window_state("pet")->visible);
  // Exactly one announcement: the failed first attempt left no extra handler behind.
  EXPECT_EQ(app.emitted().size(), 1u);
}
