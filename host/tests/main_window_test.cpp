// The main window: reveal, hide to the pet, toggle and its window events.

#include "main_window.h"

#include <gtest/gtest.h>

#include "fake/fake_app.h"
#include "pet_window.h"

using namespace mirvo;
using fake::FakeApp;

namespace {

using Strings = std::vector<std::string>;

// Folds a result into one string so a table row can hold either outcome: a success of whatever
// value becomes "<ok>", a failure becomes its error text.
std::string error_of(const fw::CommandResult& r) { return r ? "<ok>" : r.error(); }

// Keeps the order of emission and drops the payloads. The fake's list of events is separate from
// its log, so clear_log() does not shorten what this returns.
Strings emitted_names(const FakeApp& app) {
  Strings out;
  for (const auto& e : app.emitted()) out.push_back(e.event);
  return out;
}

// Sets the label and visibility and leaves the other options at their defaults. The tests pass
// false for a pet that exists but is not on screen yet.
fw::WindowOptions plain(const std::string& label, bool visible = true) {
  fw::WindowOptions o;
  o.label = label;
  o.visible = visible;
  return o;
}

}  // namespace

// Starts from an application without windows, so the reveal has to create "main" before it can
// show it.
TEST(RevealMainWindow, FirstRevealCreatesTheCentredPanelAndAnnouncesIt) {
  FakeApp app;
  ASSERT_TRUE(reveal_main_window(app));
  // The comparison takes in the whole log, so an added, missing or reordered step fails here. The
  // announcement comes last, after the window has been shown and given focus.
  EXPECT_EQ(app.log(),
            (Strings{"create main", "main.show", "main.unminimize", "main.set_always_on_top",
                     "main.set_focus", "emit mirvo://main-shown"}));
  // The options are what the window was created with, while fields beside them, such as position,
  // are its present state. A size of 520 x 720 on a 1920 x 1040 work area gives the position (700,
  // 160) expected below.
  auto s = *app.window_state("main");
  EXPECT_EQ(s.options.page, "index.html");
  EXPECT_EQ(s.options.title, "棠屿 MIRVO");
  EXPECT_EQ(s.options.width, 520);
  EXPECT_EQ(s.options.height, 720);
  EXPECT_TRUE(s.options.center);
  EXPECT_TRUE(s.options.visible);
  EXPECT_FALSE(s.options.resizable);
  EXPECT_FALSE(s.options.decorations);
  EXPECT_TRUE(s.options.transparent);
  EXPECT_FALSE(s.options.skip_taskbar);
  EXPECT_FALSE(s.options.always_on_top);
  EXPECT_TRUE(s.options.owner.empty());
  EXPECT_EQ(s.handler_count, 1u);
  // Centred on the primary monitor's work area (1920 x 1040 in the fake).
  EXPECT_EQ(s.position, (fw::Position{(1920 - 520) / 2, (1040 - 720) / 2}));
  EXPECT_EQ(app.emitted(), (std::vector<fake::Emitted>{{"mirvo://main-shown", nullptr}}));
}

// Repeats the reveal on a window that already exists and checks that the same steps repair its
// state without creating a second one.
TEST(RevealMainWindow, AgainOnAVisibleMinimisedOnTopPanel) {
  FakeApp app;
  ASSERT_TRUE(reveal_main_window(app));
  // Writes the state straight into the fake: minimised, kept above and without focus, so that each
  // of the three has something to undo.
  app.edit_window("main", [](fake::WindowState& s) {
    s.minimized = true;
    s.always_on_top = true;
    s.focused = false;
  });
  app.clear_log();
  ASSERT_TRUE(reveal_main_window(app));
  EXPECT_EQ(app.log_matching("create"), Strings{});
  auto s = *app.window_state("main");
  EXPECT_TRUE(s.visible);
  EXPECT_FALSE(s.minimized);
  EXPECT_FALSE(s.always_on_top);
  EXPECT_TRUE(s.focused);
  EXPECT_EQ(s.handler_count, 1u) << "the handler is registered once, at creation";
  // Two names are expected because clear_log() left the emitted events alone: the first reveal's
  // announcement is still in the list.
  EXPECT_EQ(emitted_names(app), (Strings{"mirvo://main-shown", "mirvo://main-shown"}));
}

// Covers the variant with a false second argument. It orders its steps differently from a plain
// reveal: keep-above is set before the window is shown, and no focus step follows.
TEST(RevealMainWindow, WithoutFocusIsKeptAboveAndLeavesTheKeyboardWhereItWas) {
  FakeApp app;
  ASSERT_TRUE(reveal_main_window(app));
  // The window must exist and be hidden first. Otherwise the log would start with a creation, and
  // a focus left over from the first reveal would hide whether this call took it.
  app.edit_window("main", [](fake::WindowState& s) { s.visible = s.focused = false; });
  app.clear_log();
  ASSERT_TRUE(show_main_window(app, false));
  // Kept above before the map, which takes no focus; nothing clears it afterwards.
  EXPECT_EQ(app.log(), (Strings{"main.set_always_on_top", "main.show_unfocused", "main.unminimize",
                                "emit mirvo://main-shown"}));
  auto s = *app.window_state("main");
  EXPECT_TRUE(s.visible);
  EXPECT_TRUE(s.always_on_top);
  EXPECT_FALSE(s.focused);
  EXPECT_FALSE(s.options.focused) << "mapping it takes no focus";

  // A plain reveal afterwards (pet, tray) ends the keep-above and focuses.
  app.clear_log();
  ASSERT_TRUE(show_main_window(app));
  EXPECT_EQ(app.log(), (Strings{"main.show", "main.unminimize", "main.set_always_on_top",
                                "main.set_focus", "emit mirvo://main-shown"}));
  // The same set_always_on_top entry stands in both logs, which carry no argument, so the flag
  // itself has to be read to see that this time it was cleared.
  EXPECT_FALSE(app.window_state("main")->always_on_top);
  EXPECT_TRUE(app.window_state("main")->focused);
}

// Makes one step fail per row. Failing to show the window ends the call with an error and no
// announcement, while the keep-above and unminimise steps may fail without changing the answer.
TEST(RevealMainWindow, WithoutFocusFailures) {
  struct Case {
    std::string op;
    std::string expected;
    bool announced;
  };
  const Case cases[] = {
      {"main.show_unfocused", "无法显示主窗口：boom", false},
      {"main.set_always_on_top", "<ok>", true},
      {"main.unminimize", "<ok>", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.op);
    FakeApp app;
    ASSERT_TRUE(reveal_main_window(app));
    app.edit_window("main", [](fake::WindowState& s) { s.visible = s.focused = false; });
    app.fail(c.op, "boom");
    // The reveal that set up the window has already announced itself once, so the test looks for
    // growth of the list and not for a list that is merely non-empty.
    auto before = app.emitted().size();
    EXPECT_EQ(error_of(show_main_window(app, false)), c.expected);
    EXPECT_EQ(app.emitted().size() > before, c.announced);
    EXPECT_FALSE(app.window_state("main")->focused);
  }
}

// The same table for the focusing reveal. Creating and showing are the steps that can fail the
// call. A failed emit still answers "<ok>", but its row expects no recorded event.
TEST(RevealMainWindow, Failures) {
  struct Case {
    std::string op;
    std::string expected;  // "<ok>" when the step is best effort
    bool announced;
  };
  const Case cases[] = {
      {"create main", "无法创建主窗口：boom", false},
      {"main.show", "无法显示主窗口：boom", false},
      {"main.unminimize", "<ok>", true},
      {"main.set_always_on_top", "<ok>", true},
      {"main.set_focus", "<ok>", true},
      {"emit mirvo://main-shown", "<ok>", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.op);
    FakeApp app;
    app.fail(c.op, "boom");
    auto r = reveal_main_window(app);
    EXPECT_EQ(r ? "<ok>" : r.error(), c.expected);
    // The injected failure is still in force for this second call, so both entry points meet the
    // same failing step and must give the same text.
    EXPECT_EQ(error_of(show_main_window(app)), c.expected) << "the command answers alike";
    EXPECT_EQ(!app.emitted().empty(), c.announced);
  }
}

// With all four windows present, the order is settings, sticky, main, then pet. The settings and
// main windows are focused just before they are hidden; the sticky window is hidden without that.
TEST(HideMainToPet, StepsInOrder) {
  FakeApp app;
  app.add_window(plain("settings"));
  app.add_window(plain("sticky"));
  app.add_window(plain("main"));
  app.add_window(plain("pet", false));
  auto r = hide_main_to_pet(app);
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, json(nullptr));
  EXPECT_EQ(app.log(), (Strings{"settings.set_focus", "settings.hide", "sticky.hide",
                                "main.set_focus", "main.hide", "pet.show", "pet.set_always_on_top",
                                "emit mirvo://main-hidden"}));
  for (const char* label : {"settings", "sticky", "main"})
    EXPECT_FALSE(app.window_state(label)->visible) << label;
  EXPECT_TRUE(app.window_state("pet")->visible);
  EXPECT_TRUE(app.window_state("pet")->always_on_top);
  EXPECT_EQ(app.emitted(), (std::vector<fake::Emitted>{{"mirvo://main-hidden", nullptr}}));
}

// Windows that do not exist leave no entry in the log. The pet is the exception: it is created
// when absent, then shown and kept above like an existing one.
TEST(HideMainToPet, BeforeAnyWindowExistsCreatesThePetAndAnnounces) {
  FakeApp app;
  ASSERT_TRUE(hide_main_to_pet(app));
  EXPECT_EQ(app.log(), (Strings{"create pet", "pet.show", "pet.set_always_on_top",
                                "emit mirvo://main-hidden"}));
  EXPECT_EQ(app.window_state("pet")->handler_count, 1u) << "the new pet hides on close";
}

// Separates the one step whose failure reaches the caller from the eight that are ignored. There
// is no rollback: windows hidden before the pet failed to appear stay hidden.
TEST(HideMainToPet, OnlyAFailedPetCreationIsReported) {
  {
    FakeApp app;
    app.add_window(plain("main"));
    app.add_window(plain("sticky"));
    app.fail("create pet", "no display");
    EXPECT_EQ(error_of(hide_main_to_pet(app)), "无法创建桌宠窗口：no display");
    EXPECT_FALSE(app.window_state("main")->visible) << "steps before the failure stay done";
    EXPECT_FALSE(app.window_state("sticky")->visible);
    EXPECT_TRUE(app.emitted().empty());
    // The pattern has a dot, so it matches operations on the pet window and not the attempted
    // "create pet" itself.
    EXPECT_TRUE(app.log_matching("pet.").empty());
  }
  // Every other step is best effort: each failing alone changes no answer.
  for (const char* op :
       {"settings.set_focus", "settings.hide", "sticky.hide", "main.set_focus", "main.hide",
        "pet.show", "pet.set_always_on_top", "emit mirvo://main-hidden"}) {
    SCOPED_TRACE(op);
    FakeApp app;
    for (const char* label : {"settings", "sticky", "main"}) app.add_window(plain(label));
    app.add_window(plain("pet", false));
    app.fail(op, "boom");
    EXPECT_EQ(error_of(hide_main_to_pet(app)), "<ok>");
    // The eight entries are two for settings, one for sticky, two for main, two for the pet and
    // the emit. The failing step is logged as well, so the count is the same in each round.
    EXPECT_EQ(app.log().size(), 8u) << "no step is skipped after a failure";
  }
}

// The answer tells the new state: true after a reveal, false after hiding to the pet. The third
// call checks that hiding did not leave the toggle stuck on one branch.
TEST(ToggleMainWindow, RevealsThenHides) {
  FakeApp app;
  auto first = toggle_main_window(app);
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, json(true));
  EXPECT_TRUE(app.window_state("main")->visible);

  auto second = toggle_main_window(app);
  ASSERT_TRUE(second);
  EXPECT_EQ(*second, json(false));
  EXPECT_FALSE(app.window_state("main")->visible);
  EXPECT_TRUE(app.window_state("pet")->visible);
  EXPECT_EQ(emitted_names(app), (Strings{"mirvo://main-shown", "mirvo://main-hidden"}));

  // A hidden panel is revealed again: unminimised, not on top, focused.
  app.edit_window("main", [](fake::WindowState& s) {
    s.minimized = true;
    s.always_on_top = true;
  });
  EXPECT_EQ(*toggle_main_window(app), json(true));
  auto s = *app.window_state("main");
  EXPECT_TRUE(s.visible && !s.minimized && !s.always_on_top && s.focused);
}

// The window is in fact visible here, yet the failed question sends the toggle down the reveal
// branch, so it answers true and announces the panel as shown.
TEST(ToggleMainWindow, AFailedVisibilityQuestionCountsAsHidden) {
  FakeApp app;
  app.add_window(plain("main"));
  app.fail("main.is_visible", "?");
  EXPECT_EQ(*toggle_main_window(app), json(true));
  EXPECT_EQ(emitted_names(app), Strings{"mirvo://main-shown"});
}

// Reaches both branches: without a main window the toggle tries to create one, and with a visible
// one it hides it and then needs a pet.
TEST(ToggleMainWindow, PassesTheFailingStepsText) {
  {
    FakeApp app;
    app.fail("create main", "boom");
    EXPECT_EQ(error_of(toggle_main_window(app)), "无法创建主窗口：boom");
  }
  {
    FakeApp app;
    app.add_window(plain("main"));
    app.fail("create pet", "boom");
    EXPECT_EQ(error_of(toggle_main_window(app)), "无法创建桌宠窗口：boom");
  }
}

// Drives the handler that was registered when the reveal created the window, which is why this
// test does not use add_window() for "main".
TEST(MainWindowEvents, CloseHidesToThePetAndMovesRedockTheSticky) {
  FakeApp app;
  ASSERT_TRUE(reveal_main_window(app));
  app.clear_log();

  // Without a sticky window a move does nothing at all.
  app.fire("main", {fw::WindowEventKind::Moved, {40, 50}, {}});
  EXPECT_TRUE(app.log().empty());

  // With one, the sticky window is placed again.
  fw::WindowOptions sticky = plain("sticky");
  sticky.width = 242;
  sticky.height = 294;
  app.add_window(sticky);
  app.fire("main", {fw::WindowEventKind::Moved, {40, 50}, {}});
  EXPECT_FALSE(app.log_matching("sticky.set_position").empty());

  app.clear_log();
  // These kinds must leave the log empty even with a sticky window present, so placing it again is
  // tied to Moved alone among the events fired here.
  for (auto kind :
       {fw::WindowEventKind::Resized, fw::WindowEventKind::Focused, fw::WindowEventKind::Unfocused,
        fw::WindowEventKind::ScaleFactorChanged, fw::WindowEventKind::Destroyed})
    app.fire("main", {kind, {}, {}});
  EXPECT_TRUE(app.log().empty());

  app.request_close("main");
  EXPECT_FALSE(app.window_state("main")->visible);
  EXPECT_TRUE(app.window_state("pet")->visible);
  // The last name is the one to look at, since the announcement of the opening reveal is still
  // first in the list.
  EXPECT_EQ(emitted_names(app).back(), "mirvo://main-hidden");

  // A failure of hiding to the pet inside the handler goes nowhere.
  FakeApp other;
  ASSERT_TRUE(reveal_main_window(other));
  other.fail("create pet", "x");
  other.request_close("main");
  // The main window was hidden before the pet creation failed, so closing still takes effect
  // although the handler has nobody to report the error to.
  EXPECT_FALSE(other.window_state("main")->visible);
}
