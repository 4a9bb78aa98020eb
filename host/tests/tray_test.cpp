// The tray icon, its menu and what each entry and click does.

#include "tray.h"

#include <gtest/gtest.h>

#include "context.h"
#include "fake/fake_app.h"

using namespace mirvo;
using fake::FakeApp;

namespace {

using Strings = std::vector<std::string>;

// Keeps broadcast order and repeats, so one comparison checks both how often and in what sequence
// events went out; payloads are left out.
Strings emitted_names(const FakeApp& app) {
  Strings out;
  for (const auto& e : app.emitted()) out.push_back(e.event);
  return out;
}

}  // namespace

TEST(BuildTray, IdTooltipSevenEntriesIconAndHandlers) {
  FakeApp app;
  ASSERT_TRUE(build_tray(app));
  auto tray = app.tray();
  ASSERT_TRUE(tray);
  EXPECT_EQ(tray->id, "mirvo-tray");
  EXPECT_EQ(tray->tooltip, "棠屿 Mirvo");
  EXPECT_TRUE(tray->on_menu && tray->on_icon);
  EXPECT_EQ(tray->icon_png, default_icon_png());
  // Without this check, the comparison above would also pass if both icons were empty.
  EXPECT_FALSE(tray->icon_png.empty());

  struct Entry {
    std::string id, text;
    bool separator;
  };
  // Order matters because entries are compared by index; a separator carries an empty id and empty
  // text.
  const std::vector<Entry> expected = {
      {"show_main", "打开棠屿", false}, {"show_pet", "显示桌宠", false},
      {"hide_pet", "隐藏桌宠", false},  {"", "", true},
      {"settings", "设置…", false},     {"", "", true},
      {"quit", "退出棠屿", false},
  };
  // Must stop the test on a mismatch, since the loop indexes the menu by the expected size and a
  // shorter menu would be read past its end.
  ASSERT_EQ(tray->menu.size(), expected.size());
  for (size_t i = 0; i < expected.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(tray->menu[i].id, expected[i].id);
    EXPECT_EQ(tray->menu[i].text, expected[i].text);
    EXPECT_EQ(tray->menu[i].separator, expected[i].separator);
  }
  // "…" is the single character U+2026.
  EXPECT_EQ(tray->menu[4].text, "\xE8\xAE\xBE\xE7\xBD\xAE\xE2\x80\xA6");
}

TEST(BuildTray, FailureIsPassedOn) {
  FakeApp app;
  // Armed before the build, so the error text has to come back through the result unchanged.
  app.fail("build_tray", "no status notifier watcher");
  auto built = build_tray(app);
  ASSERT_FALSE(built);
  EXPECT_EQ(built.error(), "no status notifier watcher");
}

TEST(TrayMenu, EachEntryDoesItsAction) {
  struct Case {
    std::string id;
    bool spawns;      // the work runs in a task, not inside the handler
    Strings created;  // windows that exist afterwards
    Strings events;   // broadcast, in order
    // No value means that no exit was requested, which keeps it distinct from exiting with code 0.
    std::optional<int> exit_code;
  };
  // The last three rows are near misses (other case, empty, trailing space) and must do nothing,
  // so ids are matched exactly.
  const Case cases[] = {
      {"show_main", true, {"main"}, {"mirvo://main-shown"}, std::nullopt},
      {"show_pet", true, {"pet"}, {}, std::nullopt},
      {"hide_pet", false, {}, {}, std::nullopt},
      {"settings", true, {"main", "settings"}, {"mirvo://main-shown"}, std::nullopt},
      {"quit", false, {}, {}, 0},
      {"Quit", false, {}, {}, std::nullopt},
      {"", false, {}, {}, std::nullopt},
      {"show_main ", false, {}, {}, std::nullopt},
  };
  // A new app per row keeps windows, events and exit codes from leaking into the next case.
  for (const auto& c : cases) {
    SCOPED_TRACE("id \"" + c.id + "\"");
    FakeApp app;
    // Queued tasks wait for run_tasks(), which lets the checks separate the handler from its task.
    // For "settings", one task is pending and no window exists; after the run there are two
    // windows and one event.
    app.set_spawn_mode(fake::SpawnMode::Queued);
    ASSERT_TRUE(build_tray(app));
    app.click_tray_menu(c.id);
    EXPECT_EQ(app.pending_tasks(), c.spawns ? 1u : 0u);
    EXPECT_TRUE(app.window_labels().empty()) << "nothing happens before the task runs";
    app.run_tasks();
    EXPECT_EQ(app.window_labels(), c.created);
    EXPECT_EQ(emitted_names(app), c.events);
    EXPECT_EQ(app.exit_code(), c.exit_code);
  }
}

// No spawn mode is set, and state is read straight after each click, so this relies on the default
// mode finishing the work before the click returns.
TEST(TrayMenu, ShowAndHidePet) {
  FakeApp app;
  ASSERT_TRUE(build_tray(app));
  app.click_tray_menu("hide_pet");  // no pet yet: nothing is created
  EXPECT_TRUE(app.window_labels().empty());

  app.click_tray_menu("show_pet");
  auto pet = *app.window_state("pet");
  EXPECT_TRUE(pet.visible && pet.always_on_top);
  EXPECT_EQ(pet.scripts.size(), 1u) << "the undock hook runs";

  app.click_tray_menu("hide_pet");
  EXPECT_FALSE(app.window_state("pet")->visible);
  app.click_tray_menu("hide_pet");  // already hidden: still hidden, no error
  EXPECT_FALSE(app.window_state("pet")->visible);

  app.click_tray_menu("show_pet");  // shown again, hook again
  EXPECT_TRUE(app.window_state("pet")->visible);
  // The count goes from 1 to 2 across two shows and two hides, so hiding adds no script.
  EXPECT_EQ(app.window_state("pet")->scripts.size(), 2u);
}

TEST(TrayMenu, SettingsRevealsTheMainWindowFirstEvenWhenThatFails) {
  FakeApp app;
  ASSERT_TRUE(build_tray(app));
  app.click_tray_menu("settings");
  Strings creates = app.log_matching("create ");
  // Guards the two index reads below.
  ASSERT_GE(creates.size(), 2u);
  EXPECT_EQ(creates[0], "create main");
  EXPECT_EQ(creates[1], "create settings");

  FakeApp failing;
  ASSERT_TRUE(build_tray(failing));
  // Armed after the tray is built, so only the click meets the failure.
  failing.fail("create main", "boom");
  failing.click_tray_menu("settings");
  EXPECT_FALSE(failing.log_matching("create settings").empty())
      << "the settings window is asked for whatever the reveal gave";
}

TEST(TrayIcon, OnlyALeftReleaseRevealsTheMainWindow) {
  using K = fw::TrayIconEventKind;
  using B = fw::TrayButton;
  using S = fw::TrayButtonState;
  struct Case {
    K kind;
    B button;
    S state;
    bool reveals;
  };
  // Each later row differs from the first in one field, the state or the button, so a failure
  // points at the condition that was ignored.
  const Case cases[] = {
      {K::Click, B::Left, S::Up, true},
      {K::Click, B::Left, S::Down, false},
      {K::Click, B::Right, S::Up, false},
      {K::Click, B::Middle, S::Up, false},
  };
  for (const auto& c : cases) {
    // Packs the three enum values into decimal digits: kind 1, button 2, state 0 would show as
    // 120.
    SCOPED_TRACE(static_cast<int>(c.kind) * 100 + static_cast<int>(c.button) * 10 +
                 static_cast<int>(c.state));
    FakeApp app;
    ASSERT_TRUE(build_tray(app));
    app.tray_icon_event({c.kind, c.button, c.state});
    EXPECT_EQ(app.window_state("main").has_value(), c.reveals);
    // Ignored events must not even start a task, so the filtering happens before the spawn.
    EXPECT_EQ(app.log_matching("spawn").size(), c.reveals ? 1u : 0u);
  }
}

// A toggle would hide the window on the second release; two shown events prove that both releases
// reveal.
TEST(TrayIcon, TwoLeftReleasesLeaveThePanelShown) {
  FakeApp app;
  ASSERT_TRUE(build_tray(app));
  app.tray_icon_event(
      {fw::TrayIconEventKind::Click, fw::TrayButton::Left, fw::TrayButtonState::Up});
  app.tray_icon_event(
      {fw::TrayIconEventKind::Click, fw::TrayButton::Left, fw::TrayButtonState::Up});
  EXPECT_TRUE(app.window_state("main")->visible);
  EXPECT_EQ(emitted_names(app), (Strings{"mirvo://main-shown", "mirvo://main-shown"}));
}

TEST(TrayIcon, TwoRevealsRacingOnWorkerThreadsBothSucceed) {
  // The two tasks of a double click may both find no main window and both
  // try to create it; whichever loses uses the other's window.
  for (int round = 0; round < 20; ++round) {
    // Starting each round without a main window lets the creation race happen again, with timing
    // that may differ.
    FakeApp app;
    app.set_spawn_mode(fake::SpawnMode::Threads);
    ASSERT_TRUE(build_tray(app));
    for (int i = 0; i < 2; ++i)
      app.tray_icon_event(
          {fw::TrayIconEventKind::Click, fw::TrayButton::Left, fw::TrayButtonState::Up});
    // State may be read only after both threads finish; otherwise the checks could run before the
    // window exists.
    app.join_tasks();
    auto main = app.window_state("main");
    ASSERT_TRUE(main);
    EXPECT_TRUE(main->visible);
    // Two tasks ran, yet the handler count must stay at one.
    EXPECT_EQ(main->handler_count, 1u);
    // Both names are equal, so the result doesn't depend on which thread broadcasts first.
    EXPECT_EQ(emitted_names(app), (Strings{"mirvo://main-shown", "mirvo://main-shown"}));
  }
}
