// The fake framework itself: other suites rely on what it records and fails.

#include "fake/fake_app.h"

#include <gtest/gtest.h>

#include <atomic>

using namespace mirvo;
using fake::FakeApp;

namespace {
using Strings = std::vector<std::string>;
}

TEST(FakeApp, FailuresPersistentOnceAndCleared) {
  FakeApp app;
  fw::WindowOptions o;
  o.label = "w";
  auto w = *app.create_window(o);
  // fail stays in force until clear_failure names the same operation, while fail_once is used up
  // by the first matching call, so the second hide succeeds.
  app.fail("w.show", "a");
  app.fail_once("w.hide", "b");
  EXPECT_EQ(w->show().error(), "a");
  EXPECT_EQ(w->show().error(), "a");
  EXPECT_EQ(w->hide().error(), "b");
  EXPECT_TRUE(w->hide());
  app.clear_failure("w.show");
  EXPECT_TRUE(w->show());
  // Calls that were made to fail are logged like the others, so three shows and two hides give
  // five entries after the creation.
  EXPECT_EQ(app.log(), (Strings{"create w", "w.show", "w.show", "w.hide", "w.hide", "w.show"}));

  // Creating a label twice is refused; a failed creation leaves nothing.
  EXPECT_FALSE(app.create_window(o));
  app.fail("create x", "no");
  o.label = "x";
  EXPECT_EQ(app.create_window(o).error(), "no");
  EXPECT_EQ(app.get_window("x"), nullptr);
}

TEST(FakeApp, GeometryFollowsTheScale) {
  FakeApp app;
  app.set_default_monitor(FakeApp::make_monitor("hi", {0, 0}, {2560, 1440}, 1.5));
  fw::WindowOptions o;
  o.label = "pet";
  o.width = 220;
  o.height = 260;
  auto w = *app.create_window(o);
  // Options are logical and the sizes read back are physical: 220 x 1.5 = 330 and 260 x 1.5 = 390.
  EXPECT_EQ(*w->inner_size(), (fw::Size{330, 390}));
  EXPECT_EQ(*w->outer_size(), (fw::Size{330, 390}));
  EXPECT_EQ(*w->scale_factor(), 1.5);
  EXPECT_EQ((*w->current_monitor())->name, "hi");
  // outer_extra is added after scaling, in physical pixels: 330 + 2 = 332 and 390 + 30 = 420.
  app.edit_window("pet", [](fake::WindowState& s) { s.outer_extra = {2, 30}; });
  EXPECT_EQ(*w->outer_size(), (fw::Size{332, 420}));
}

TEST(FakeApp, SpawnModesTimersDialogAndLauncher) {
  FakeApp app;
  int ran = 0;
  app.spawn([&] { ++ran; });
  EXPECT_EQ(ran, 1) << "inline by default";

  app.set_spawn_mode(fake::SpawnMode::Queued);
  app.spawn([&] {
    ++ran;
    app.spawn([&] { ++ran; });  // a task that queues another
  });
  EXPECT_EQ(ran, 1);
  // The queue is drained until empty, so the task added during the run is executed and counted
  // too, taking ran from 1 to 3.
  EXPECT_EQ(app.run_tasks(), 2u);
  EXPECT_EQ(ran, 3);

  app.set_spawn_mode(fake::SpawnMode::Threads);
  std::atomic<int> threaded{0};
  for (int i = 0; i < 4; ++i) app.spawn([&] { ++threaded; });
  app.join_tasks();
  EXPECT_EQ(threaded.load(), 4);

  app.run_after(420, [&] { ran += 10; });
  EXPECT_EQ(app.timer_delays(), std::vector<unsigned>{420});
  EXPECT_EQ(ran, 3);
  EXPECT_EQ(app.fire_timers(), 1u);
  EXPECT_EQ(ran, 13);
  EXPECT_TRUE(app.timer_delays().empty());

  fw::SaveDialogOptions d;
  d.suggested_name = "mirvo-backup.json";
  // The outer result is success and the inner optional is empty: with no answer set, the dialog
  // returns no path rather than an error.
  EXPECT_EQ(*app.save_dialog(d), std::nullopt);
  app.set_save_dialog_answer("/tmp/a.json");
  EXPECT_EQ(*app.save_dialog(d), "/tmp/a.json");
  ASSERT_EQ(app.save_dialogs().size(), 2u);
  EXPECT_EQ(app.save_dialogs()[0].suggested_name, "mirvo-backup.json");

  EXPECT_TRUE(app.launcher().open_uri("https://example.org"));
  app.fail("launcher.spawn_program", "ENOENT");
  EXPECT_EQ(app.launcher().spawn_program("/bin/none").error(), "ENOENT");
  // The refused spawn_program leaves no record; only launches that succeeded are listed.
  EXPECT_EQ(app.launches(), (std::vector<fake::Launch>{{"open_uri", "https://example.org"}}));
}
