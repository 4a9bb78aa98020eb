// The sticky window: docking geometry as a pure function, and the commands,
// re-docking and close handling against the fake framework.

#include "sticky_window.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "fake/fake_app.h"

namespace {

using mirvo::json;
using mirvo::StickyCollapsed;
using mirvo::StickyDock;
using mirvo::fake::FakeApp;
namespace fw = mirvo::fw;

// The limits let the tables below write wrapped results as an offset from the edge, such as kMax -
// 201.
constexpr int32_t kMax = std::numeric_limits<int32_t>::max();
constexpr int32_t kMin = std::numeric_limits<int32_t>::min();

// Halves move away from zero, so 2.5 gives 3 and -2.5 gives -3. NaN becomes 0, and values beyond
// 32 bits stop at the nearest limit instead of overflowing in the conversion.
TEST(StickyGeometry, RoundsHalvesAwayFromZeroAndSaturates) {
  const std::vector<std::pair<double, int32_t>> cases = {
      {2.5, 3},      {-2.5, -3},       {297.5, 298},      {12.5, 13},
      {2.4999, 2},   {-0.4, 0},        {std::nan(""), 0}, {1e20, kMax},
      {-1e20, kMin}, {INFINITY, kMax}, {-INFINITY, kMin}, {2147483647.4, kMax},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(mirvo::round_saturating(in), out) << in;
}

// Each length is scaled and rounded on its own before it is added. At scale 1 an open window gets
// x = 800 + 10 - 212 = 598 and y = 200 + 720 / 2 - 238 = 322. Collapsed, it is x = 800 + 10 - 4 =
// 806 and y = 200 + 360 - 112 = 448.
TEST(StickyGeometry, DockTable) {
  struct Case {
    const char* name;
    bool collapsed;
    double scale;
    fw::Position main;
    fw::Size outer;
    // The left edge of the main window's monitor. Without one, x is not limited: 100 + 10 - 212
    // stays -102 instead of being raised to 8.
    std::optional<int32_t> monitor_x;
    // Size first, then position.
    StickyDock expected;
  };
  const std::vector<Case> cases = {
      {"scale 1 open", false, 1, {800, 200}, {520, 720}, 0, {{242, 294}, {598, 322}}},
      {"scale 1 collapsed", true, 1, {800, 200}, {520, 720}, 0, {{34, 112}, {806, 448}}},
      // a = 15, b = 318, c = 357; the paper's corner lands at (860, 740).
      {"scale 1.5 open", false, 1.5, {800, 200}, {780, 1080}, 0, {{363, 441}, {497, 383}}},
      {"scale 1.5 collapsed", true, 1.5, {800, 200}, {780, 1080}, 0, {{51, 168}, {809, 572}}},
      // c = R(297.5) = 298, a = R(12.5) = 13, b = R(5) = 5.
      {"scale 1.25 open", false, 1.25, {800, 200}, {650, 900}, 0, {{303, 368}, {548, 352}}},
      {"scale 1.25 collapsed", true, 1.25, {800, 200}, {650, 900}, 0, {{43, 140}, {808, 510}}},
      // The left floor: 8 pixels inside the monitor's left edge.
      {"x floor", false, 1, {100, 200}, {520, 720}, 0, {{242, 294}, {8, 322}}},
      {"x floor, monitor on the left",
       false,
       1,
       {-1900, 0},
       {520, 720},
       -1920,
       {{242, 294}, {-1912, 122}}},
      {"no monitor, no floor",
       false,
       1,
       {100, 200},
       {520, 720},
       std::nullopt,
       {{242, 294}, {-102, 322}}},
      // No floor for y: the window may start above the screen.
      {"no y floor", false, 1, {800, 0}, {520, 100}, 0, {{242, 294}, {598, -188}}},
      // 32-bit wrapping instead of undefined behaviour.
      {"wraps at the left",
       false,
       1,
       {kMin, kMin},
       {0, 0},
       std::nullopt,
       {{242, 294}, {kMax - 201, kMax - 237}}},
      {"wraps at the right",
       true,
       1,
       {kMax, kMax},
       {0, 4294967295u},
       std::nullopt,
       {{34, 112}, {kMin + 5, -114}}},
      // The floor itself wraps (to int32 min + 7) and so lets x stand.
      {"monitor floor wraps", false, 1, {0, 0}, {0, 0}, kMax, {{242, 294}, {-202, -238}}},
      // Saturated constants: a − b = 0, c = int32 max.
      {"huge scale",
       false,
       1e12,
       {5, 0},
       {0, 0},
       std::nullopt,
       {{2147483647u, 2147483647u}, {5, kMin + 1}}},
      {"NaN scale", false, std::nan(""), {5, 6}, {10, 20}, 0, {{0, 0}, {8, 16}}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(mirvo::sticky_dock_geometry(c.collapsed, c.scale, c.main, c.outer, c.monitor_x),
              c.expected)
        << c.name;
  }
}

class StickyWindow : public ::testing::Test {
 protected:
  // The commands look the flag up in the app, while the fixture keeps a pointer to the same
  // object. Tests can therefore both read what was stored and change it.
  StickyWindow() { app.manage(flag); }

  // The main window at (800, 200), outer 520 x 720, on the default monitor.
  void add_main(double scale = 1, fw::Size outer = {520, 720}) {
    fw::WindowOptions options;
    options.label = "main";
    app.add_window(options);
    // Sets the fake's state directly. The size given here is the one docking reads as the outer
    // size, as the expected y values show.
    app.edit_window("main", [&](mirvo::fake::WindowState& s) {
      s.position = {800, 200};
      s.inner_size = outer;
      s.scale = scale;
    });
  }
  mirvo::fake::WindowState sticky() { return *app.window_state("sticky"); }

  FakeApp app;
  // Starts as open; a show without an explicit value falls back on this flag.
  std::shared_ptr<StickyCollapsed> flag = std::make_shared<StickyCollapsed>();
};

// The window is created hidden and unfocused, then sized and placed, and shown last, so it does
// not appear in the wrong spot or take the focus from the main window.
TEST_F(StickyWindow, ShowCreatesDocksAndShows) {
  add_main();
  ASSERT_EQ(mirvo::show_sticky_window(app, std::nullopt), json(nullptr));
  const auto s = sticky();
  EXPECT_EQ(s.options.page, "sticky.html");
  EXPECT_EQ(s.options.title, "Mirvo Note");
  EXPECT_EQ(s.options.owner, "main");
  EXPECT_FALSE(s.options.visible);
  EXPECT_FALSE(s.options.focused);
  EXPECT_TRUE(s.options.skip_taskbar);
  EXPECT_FALSE(s.options.always_on_top);
  EXPECT_TRUE(s.options.transparent);
  EXPECT_FALSE(s.options.decorations);
  EXPECT_EQ(s.handler_count, 1u);
  EXPECT_TRUE(s.visible);
  EXPECT_FALSE(s.focused);
  EXPECT_EQ(s.inner_size, (fw::Size{242, 294}));
  EXPECT_EQ(s.position, (fw::Position{598, 322}));
  // Shown after sizing and placing; no focus, no keep-above.
  EXPECT_EQ(app.log_matching("sticky."),
            (std::vector<std::string>{"sticky.set_size", "sticky.set_position",
                                      "sticky.show_unfocused"}));

  // A second show with the stored flag reuses the window.
  flag->value = true;
  // With no value passed, the stored true is used, and the note docks at its collapsed size.
  ASSERT_EQ(mirvo::show_sticky_window(app, std::nullopt), json(nullptr));
  // The log was not cleared, so a single entry covers both shows.
  EXPECT_EQ(app.log_matching("create "), (std::vector<std::string>{"create sticky"}));
  EXPECT_EQ(sticky().position, (fw::Position{806, 448}));
  EXPECT_EQ(sticky().inner_size, (fw::Size{34, 112}));
}

TEST_F(StickyWindow, ShowAtScaleOneAndAHalf) {
  // The outer size grows with the scale: 520 * 1.5 = 780 and 720 * 1.5 = 1080.
  add_main(1.5, {780, 1080});
  ASSERT_EQ(mirvo::show_sticky_window(app, false), json(nullptr));
  EXPECT_EQ(sticky().inner_size, (fw::Size{363, 441}));
  // x = 800 + 15 - 318 and y = 200 + 540 - 357.
  EXPECT_EQ(sticky().position, (fw::Position{497, 383}));
}

// The flag is stored before the main window is looked for, so the choice survives the failure and
// a later show can use it.
TEST_F(StickyWindow, ShowWithoutMainStoresTheFlagAndCreatesNothing) {
  auto result = mirvo::show_sticky_window(app, true);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), "主窗口还没有准备好。");
  EXPECT_TRUE(flag->value);
  EXPECT_TRUE(app.window_labels().empty());
  EXPECT_TRUE(app.log().empty());
}

TEST_F(StickyWindow, HideNeverCreates) {
  EXPECT_EQ(mirvo::hide_sticky_window(app), json(nullptr));
  add_main();
  EXPECT_EQ(mirvo::hide_sticky_window(app), json(nullptr));
  EXPECT_FALSE(app.window_state("sticky"));
  // Neither hide got as far as a framework call, with or without a main window.
  EXPECT_TRUE(app.log().empty());

  ASSERT_TRUE(mirvo::show_sticky_window(app, false));
  app.fail("sticky.hide", "gone");  // the hide's error is dropped
  EXPECT_EQ(mirvo::hide_sticky_window(app), json(nullptr));
  // The failure stays in force until it is cleared, and the next hide has to succeed.
  app.clear_failure("sticky.hide");
  EXPECT_EQ(mirvo::hide_sticky_window(app), json(nullptr));
  EXPECT_FALSE(sticky().visible);
}

// Collapsing docks the note, creating it if needed, but leaves showing it to show_sticky_window. A
// note that is hidden therefore stays hidden.
TEST_F(StickyWindow, SetCollapsedDocksWithoutChangingVisibility) {
  add_main();
  ASSERT_EQ(mirvo::set_sticky_collapsed(app, true), json(nullptr));
  EXPECT_TRUE(flag->value);
  EXPECT_FALSE(sticky().visible);  // created by the dock, still hidden
  EXPECT_EQ(sticky().position, (fw::Position{806, 448}));
  ASSERT_EQ(mirvo::set_sticky_collapsed(app, false), json(nullptr));
  EXPECT_FALSE(flag->value);
  EXPECT_EQ(sticky().inner_size, (fw::Size{242, 294}));
  EXPECT_EQ(app.log_matching("sticky.show_unfocused"), std::vector<std::string>{});
}

// Redocking goes by the current width of the note and not by the stored flag. The show below
// stores true, yet a width of 140 still docks as open.
TEST_F(StickyWindow, RedockFollowsTheMainWindowAndReadsTheStateFromTheWidth) {
  mirvo::redock_sticky(app);  // nothing to dock: nothing created
  add_main();
  mirvo::redock_sticky(app);
  EXPECT_FALSE(app.window_state("sticky"));

  ASSERT_TRUE(mirvo::show_sticky_window(app, true));
  app.edit_window("main", [](auto& s) { s.position = {1000, 300}; });
  mirvo::redock_sticky(app);
  // From the new main position: x = 1000 + 6 and y = 300 + 360 - 112.
  EXPECT_EQ(sticky().position, (fw::Position{1006, 548}));
  EXPECT_EQ(sticky().inner_size, (fw::Size{34, 112}));

  // The 140-pixel line between collapsed and open: 136 (a collapsed window
  // at scale 4) stays collapsed, 140 reads as open.
  const std::vector<std::pair<uint32_t, fw::Size>> widths = {
      {136, {34, 112}}, {139, {34, 112}}, {140, {242, 294}}, {242, {242, 294}}};
  for (const auto& [width, expected] : widths) {
    // The width is copied under a new name because C++17 does not let a lambda capture a
    // structured binding directly.
    app.edit_window("sticky", [w = width](auto& s) { s.inner_size = {w, 100}; });
    mirvo::redock_sticky(app);
    EXPECT_EQ(sticky().inner_size, expected) << width;
  }
  // An unreadable size counts as open; any dock failure is dropped.
  app.edit_window("sticky", [](auto& s) { s.inner_size = {34, 112}; });
  // Fails a single size read. The width of 34 would have counted as collapsed, so the open size
  // below must come from the fallback.
  app.fail_once("sticky.inner_size", "x");
  mirvo::redock_sticky(app);
  EXPECT_EQ(sticky().inner_size, (fw::Size{242, 294}));
  app.fail("main.outer_position", "x");
  // The dock cannot read the main window's position, but the caller still gets a success.
  EXPECT_TRUE(mirvo::redock_sticky(app));
}

// A close request hides the note instead of destroying it, and an event without a payload tells
// the pages that it has gone.
TEST_F(StickyWindow, CloseRequestHidesAndAnnounces) {
  add_main();
  ASSERT_TRUE(mirvo::show_sticky_window(app, false));
  app.request_close("sticky");
  EXPECT_FALSE(sticky().visible);
  EXPECT_EQ(app.emitted(), (std::vector<mirvo::fake::Emitted>{{"mirvo://sticky-hidden", nullptr}}));
  EXPECT_TRUE(app.window_state("sticky"));  // kept for the next show

  // Other events do nothing.
  app.clear_log();
  // A focus event goes through the same handler and must cause no framework call.
  app.fire("sticky", {fw::WindowEventKind::Focused, {}, {}});
  EXPECT_TRUE(app.log().empty());
}

// Makes one step of a show fail at a time and checks that the error names that step, followed by
// the framework's reason.
TEST_F(StickyWindow, FailuresAndTheirTexts) {
  struct Case {
    std::string op, expected;
  };
  // An empty text marks a step whose failure is tolerated: without the monitor the note is still
  // docked, just without the left limit.
  const std::vector<Case> cases = {
      {"create sticky", "无法创建便签窗口：boom"},
      {"main.scale_factor", "无法读取缩放比例：boom"},
      {"main.outer_position", "无法读取主窗口位置：boom"},
      {"main.outer_size", "无法读取主窗口尺寸：boom"},
      {"sticky.set_size", "无法调整便签尺寸：boom"},
      {"sticky.set_position", "无法贴靠便签：boom"},
      {"sticky.show_unfocused", "无法显示便签：boom"},
      {"main.current_monitor", ""},  // dropped: no floor this time
  };
  for (const Case& c : cases) {
    // A new app for each row, so that neither a failure nor a window carries over to the next.
    FakeApp fresh;
    fresh.manage(std::make_shared<StickyCollapsed>());
    fw::WindowOptions main;
    main.label = "main";
    main.width = 520;
    main.height = 720;
    fresh.add_window(main);
    fresh.fail(c.op, "boom");
    auto result = mirvo::show_sticky_window(fresh, false);
    if (c.expected.empty()) {
      EXPECT_TRUE(result.has_value()) << c.op;
    } else {
      ASSERT_FALSE(result.has_value()) << c.op;
      EXPECT_EQ(result.error(), c.expected);
    }
    // Sizing comes before placing and a failure stops the rest, so the position is never touched.
    if (c.op == "sticky.set_size") {  // a failed resize leaves the window where it was
      EXPECT_TRUE(fresh.log_matching("sticky.set_position").empty());
    }
  }
  // set_sticky_collapsed answers with the dock's text.
  FakeApp bare;
  // This app has neither a main window nor a managed flag, and the call still answers with the
  // error about the main window.
  EXPECT_EQ(mirvo::set_sticky_collapsed(bare, true).error(), "主窗口还没有准备好。");
}

}  // namespace
