// Start-up: the setup hook, second launches, the context thread and the
// exit codes and texts of a failed start.

#include "app.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <stdexcept>

#include "fake/fake_app.h"
#include "sticky_window.h"

using namespace mirvo;
using fake::FakeApp;

namespace {

using Strings = std::vector<std::string>;

fw::WindowOptions plain(const std::string& label, bool visible) {
  fw::WindowOptions o;
  o.label = label;
  o.visible = visible;
  return o;
}

}  // namespace

TEST(SetupApp, FlagPetPlacedAndShownThenTray) {
  FakeApp app;
  ASSERT_TRUE(setup_app(app));
  // Setup must leave the flag in the app's state, starting as false, because the sticky commands
  // look it up there.
  auto flag = app.state<StickyCollapsed>();
  ASSERT_TRUE(flag);
  EXPECT_FALSE(flag->value.load());
  // The whole log is compared, so this fixes the order of the calls and also that no others are
  // made. The pet is placed before it is shown, and the tray comes last.
  EXPECT_EQ(app.log(), (Strings{"create pet", "pet.current_monitor", "pet.outer_size",
                                "pet.set_position", "pet.show", "build_tray"}));
  // A copy taken now, which does not follow later changes; the check after the close request
  // therefore asks the fake again.
  auto pet = *app.window_state("pet");
  EXPECT_TRUE(pet.visible);
  EXPECT_EQ(pet.position, (fw::Position{1658, 728}));
  EXPECT_EQ(pet.handler_count, 1u) << "one close handler, not two";
  EXPECT_TRUE(pet.scripts.empty()) << "no undock hook at start";
  EXPECT_EQ(app.window_labels(), Strings{"pet"}) << "only the pet exists after start";
  ASSERT_TRUE(app.tray());

  // The close handler is in place: closing hides and announces once.
  app.request_close("pet");
  EXPECT_FALSE(app.window_state("pet")->visible);
  EXPECT_EQ(app.emitted().size(), 1u);
}

TEST(SetupApp, PetProblemsAreSilentTrayFailureStopsStartUp) {
  struct Case {
    std::string op;
    bool ok;
    bool pet_shown;
  };
  // Placing the pet is optional, so a failure there still shows it. Without creation or show it
  // stays unseen, yet setup succeeds; only the tray's failure makes setup fail.
  const Case cases[] = {
      {"create pet", true, false},    {"pet.current_monitor", true, true},
      {"pet.outer_size", true, true}, {"pet.set_position", true, true},
      {"pet.show", true, false},      {"build_tray", false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.op);
    // A new app for each row, so an injected failure does not carry over to the next.
    FakeApp app;
    app.fail(c.op, "boom");
    auto st = setup_app(app);
    EXPECT_EQ(st.has_value(), c.ok);
    if (!st) {
      EXPECT_EQ(st.error(), "boom");
    }
    auto pet = app.window_state("pet");
    // When creation failed there is no window state to read, and the row counts that the same as a
    // hidden pet.
    EXPECT_EQ(pet && pet->visible, c.pet_shown);
    EXPECT_TRUE(app.state<StickyCollapsed>());
    // A failed call is logged as well, so this holds even for the row in which build_tray itself
    // fails.
    EXPECT_EQ(app.log().back(), "build_tray") << "the tray is always attempted";
  }
}

TEST(SecondInstance, DecisionTable) {
  struct Case {
    const char* what;
    std::optional<bool> main_visible;  // nullopt: no main window
    bool main_query_fails;
    std::optional<bool> pet_visible;  // nullopt: no pet window
    Strings expected;                 // the log, window creation included
  };
  // Main is asked about its visibility only if it exists, so the rows without it have no
  // main.is_visible. The pet comes to the front whenever main is not known to be visible;
  // revealing or creating main is left for when there is no pet either.
  const Case cases[] = {
      {"visible main: restore and focus it",
       true,
       false,
       false,
       {"main.is_visible", "main.unminimize", "main.set_focus"}},
      {"hidden main, a pet: show and focus the pet",
       false,
       false,
       false,
       {"main.is_visible", "pet.show", "pet.set_focus"}},
      {"failed question counts as hidden",
       true,
       true,
       true,
       {"main.is_visible", "pet.show", "pet.set_focus"}},
      {"no main, a pet", std::nullopt, false, true, {"pet.show", "pet.set_focus"}},
      {"hidden main, no pet: reveal main",
       false,
       false,
       std::nullopt,
       {"main.is_visible", "main.show", "main.unminimize", "main.set_always_on_top",
        "main.set_focus", "emit mirvo://main-shown"}},
      {"nothing at all: create and reveal main",
       std::nullopt,
       false,
       std::nullopt,
       {"create main", "main.show", "main.unminimize", "main.set_always_on_top", "main.set_focus",
        "emit mirvo://main-shown"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    FakeApp app;
    // Adding windows leaves nothing in the log, so each expected list begins with the first call
    // made by on_second_instance.
    if (c.main_visible) app.add_window(plain("main", *c.main_visible));
    if (c.pet_visible) app.add_window(plain("pet", *c.pet_visible));
    if (c.main_query_fails) app.fail("main.is_visible", "gone");
    // The arguments and folder are the same in every row, so the windows alone account for the
    // differing results.
    on_second_instance(app, {"mirvo", "--whatever"}, "/somewhere");
    EXPECT_EQ(app.log(), c.expected);
    EXPECT_EQ(app.log_matching("pet.eval"), Strings{}) << "the undock hook is not called";
    EXPECT_EQ(app.log_matching("pet.set_always_on_top"), Strings{});
  }
}

TEST(SecondInstance, MinimisedButVisibleMainIsRestoredAndErrorsAreDropped) {
  FakeApp app;
  app.add_window(plain("main", true));
  // Both fields start opposite to what is expected below, so the test cannot pass if nothing is
  // done to the window.
  app.edit_window("main", [](fake::WindowState& s) {
    s.minimized = true;
    s.focused = false;
  });
  on_second_instance(app, {}, "");
  EXPECT_FALSE(app.window_state("main")->minimized);
  EXPECT_TRUE(app.window_state("main")->focused);

  FakeApp failing;
  failing.fail("create main", "boom");
  on_second_instance(failing, {}, "");  // nothing to show and nothing thrown
  EXPECT_TRUE(failing.window_labels().empty());
}

TEST(QuitMirvo, ExitsWithZeroAndAnswersNull) {
  FakeApp app;
  auto r = quit_mirvo(app);
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, json(nullptr));
  // The fake records the exit code instead of ending the process, which lets the test read it
  // afterwards.
  EXPECT_EQ(app.exit_code(), 0);
}

// ---- the context thread --------------------------------------------------------------

TEST(ContextThread, RunsOnANamedThreadWithAnEightMebibyteStack) {
  size_t stack = 0;
  std::string name;
  bool other_thread = false;
  // Taken before the call, as pthread_self inside the lambda names the thread that runs it.
  const pthread_t caller = pthread_self();
  auto ctx = build_context_on_thread([&] {
    pthread_attr_t attr;
    // Reads the attributes of the running thread, so the size below is the stack it really has and
    // not just the one requested. The filled attr must be destroyed after use.
    pthread_getattr_np(pthread_self(), &attr);
    pthread_attr_getstacksize(&attr, &stack);
    pthread_attr_destroy(&attr);
    // Linux limits a thread name to 16 bytes with its terminator; the 13 characters of
    // "mirvo-context" fit uncut.
    char buf[32] = {};
    pthread_getname_np(pthread_self(), buf, sizeof buf);
    name = buf;
    other_thread = !pthread_equal(caller, pthread_self());
    return build_app_context();
  });
  ASSERT_TRUE(ctx) << ctx.error();
  EXPECT_EQ(ctx->identifier, "com.mirvo.desk");
  // At least, not exactly: the system may give a thread more stack than it asked for. 8388608 is 8
  // * 1024 * 1024.
  EXPECT_GE(stack, size_t{8388608});
  EXPECT_EQ(kContextStackSize, size_t{8388608});
  EXPECT_EQ(name, "mirvo-context");
  EXPECT_TRUE(other_thread);
}

TEST(ContextThread, FailuresBecomeStartUpTexts) {
  auto panicked =
      build_context_on_thread([]() -> AppContext { throw std::runtime_error("bad table"); });
  // An exception that escaped a thread's function would end the whole process; here it has to come
  // back as an error holding its what() text.
  ASSERT_FALSE(panicked);
  EXPECT_EQ(panicked.error(),
            "the generated application context panicked during creation: bad table");

  // A stack size the system refuses: the thread cannot start.
  auto refused = build_context_on_thread(build_app_context, 1);
  ASSERT_FALSE(refused);
  // Just the start is compared, because the rest is the system's own reason.
  EXPECT_TRUE(refused.error().starts_with("unable to create thread with 8MiB stack: "))
      << refused.error();
}

// ---- run ----------------------------------------------------------------------------------

TEST(Run, HandsTheContextAndHooksToTheFrameworkAndReportsItsFailure) {
  // Tells the fake framework to report a build failure, which run must turn into exit code 101 and
  // one line on stderr. The fake still runs setup, so the hooks can be checked below.
  fake::set_run_result({fw::RunFailure::Build, "no display"});
  char arg0[] = "mirvo";
  char* argv[] = {arg0, nullptr};
  testing::internal::CaptureStderr();
  int code = run(1, argv);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(code, 101);
  EXPECT_EQ(err, "failed to run Mirvo: no display\n");

  // The fake keeps the configuration, arguments and app of the last run, so they can be examined
  // after run has returned.
  auto last = fake::last_run();
  ASSERT_TRUE(last);
  const fw::AppConfig& config = last->config;
  EXPECT_EQ(last->args, Strings{"mirvo"});
  EXPECT_EQ(config.identifier, "com.mirvo.desk");
  EXPECT_EQ(config.product_name, "Mirvo");
  EXPECT_EQ(config.version, "0.9.2");
  EXPECT_EQ(config.capability_windows, (Strings{"main", "pet", "settings", "sticky"}));
  EXPECT_EQ(config.capability_permissions.size(), 17u);
  EXPECT_FALSE(config.default_icon_png.empty());
  // An ASSERT because several of these hooks are called below, which needs them to be set.
  ASSERT_TRUE(config.serve && config.command_handler && config.on_second_instance && config.setup &&
              config.file_chooser_title);
  EXPECT_EQ(config.file_chooser_title({"application/json"}), "导入备份");
  EXPECT_EQ(config.serve("/pet.html").status, 200);
  EXPECT_EQ(config.serve("/missing").status, 404);

  // Setup ran on the fake: the pet and the tray are there.
  EXPECT_TRUE(last->app->window_state("pet"));
  EXPECT_TRUE(last->app->tray());

  // The handler is the dispatcher.
  fake::ResponseCapture answers;
  // The result tells whether the command was known: false for "nope", true for quit_mirvo, whose
  // effect shows in the exit code.
  EXPECT_FALSE(
      config.command_handler(*last->app, "nope", json::object(), "pet", answers.responder()));
  EXPECT_TRUE(
      config.command_handler(*last->app, "quit_mirvo", json::object(), "pet", answers.responder()));
  EXPECT_EQ(last->app->exit_code(), 0);
}

TEST(Run, SetupFailureText) {
  // The same detail "x" in both calls shows that the failure's kind alone selects the prefix.
  EXPECT_EQ(run_error_text({fw::RunFailure::Setup, "x"}),
            "Failed to setup app: error encountered during setup hook: x");
  EXPECT_EQ(run_error_text({fw::RunFailure::Build, "x"}), "failed to run Mirvo: x");

  // The real path: the tray cannot be built inside the setup hook.
  fake::set_run_prepare([](FakeApp& app) { app.fail("build_tray", "no status notifier watcher"); });
  testing::internal::CaptureStderr();
  // No arguments and a null argv: run must get through without reading an element.
  int code = run(0, nullptr);
  std::string err = testing::internal::GetCapturedStderr();
  // The prepare hook outlives a single run, so it is cleared before the checks; otherwise later
  // runs would fail at the tray too.
  fake::set_run_prepare(nullptr);
  EXPECT_EQ(
      err,
      "Failed to setup app: error encountered during setup hook: no status notifier watcher\n");
  EXPECT_EQ(code, 101);
}
