// The settings window: sanitising, first open against reopen, the later tab
// step and close-to-hide, against the fake framework; the titles of the
// file choosers its page's inputs open.

#include "settings_window.h"

#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <sstream>

#include "commands.h"
#include "fake/fake_app.h"

namespace {

using mirvo::json;
using mirvo::fake::FakeApp;
namespace fw = mirvo::fw;

// Both sanitisers keep ASCII letters and digits; the focus also keeps "-" and "_". So "ai_key"
// becomes "aikey" as a tab and stays "ai_key" as a focus.
TEST(SettingsSanitisers, Table) {
  struct Case {
    std::string in, tab, focus;
  };
  // The quotes, brackets, semicolons and backslashes are the characters that could end the quoted
  // text in a script. Non-ASCII letters vanish completely, so a name made of them becomes empty.
  const std::vector<Case> cases = {
      {"", "", ""},
      {"日历", "", ""},
      {"cal-endar", "calendar", "cal-endar"},
      {"app-form", "appform", "app-form"},
      {"ai_key", "aikey", "ai_key"},
      {" pet ", "pet", "pet"},
      {"a'b\"c d)e\\f;(g", "abcdefg", "abcdefg"},
      {"x'); alert(1); ('", "xalert1", "xalert1"},
      {"Tab2\n\u00E9", "Tab2", "Tab2"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(mirvo::sanitize_settings_tab(c.in), c.tab) << c.in;
    EXPECT_EQ(mirvo::sanitize_settings_focus(c.in), c.focus) << c.in;
  }
}

class SettingsWindow : public ::testing::Test {
 protected:
  // Left to each test to call, because the owner of the settings window depends on whether a main
  // window exists.
  void add_main() {
    fw::WindowOptions options;
    options.label = "main";
    app.add_window(options);
  }
  // Returns a snapshot, so call it again after an action to see the change. The window must exist,
  // as the result is dereferenced unchecked.
  mirvo::fake::WindowState settings() { return *app.window_state("settings"); }
  FakeApp app;
};

// On a first open the page has not loaded yet, so the tab travels twice: in the start-up script
// and again in a hook call made later by a timer.
TEST_F(SettingsWindow, FirstOpenCreatesTheWindowAndAppliesTheTabLater) {
  add_main();
  ASSERT_EQ(mirvo::open_settings_window(app, std::nullopt, std::nullopt), json(nullptr));
  const auto s = settings();
  EXPECT_EQ(s.options.page, "index.html");
  EXPECT_EQ(s.options.title, "棠屿设置");
  EXPECT_EQ(s.options.width, 940);
  EXPECT_EQ(s.options.height, 690);
  EXPECT_EQ(s.options.min_width, 760);
  EXPECT_EQ(s.options.min_height, 560);
  EXPECT_TRUE(s.options.center);
  EXPECT_TRUE(s.options.visible);
  EXPECT_TRUE(s.options.transparent);
  EXPECT_FALSE(s.options.decorations);
  EXPECT_FALSE(s.options.resizable);
  EXPECT_FALSE(s.options.skip_taskbar);
  EXPECT_FALSE(s.options.always_on_top);
  EXPECT_EQ(s.options.owner, "main");
  // With no tab given the script falls back to 'pet', while a missing focus becomes an empty text.
  EXPECT_EQ(s.options.init_scripts,
            std::vector<std::string>{
                "window.__MIRVO_SETTINGS_MODE__ = true; window.__MIRVO_SETTINGS_TAB__ = 'pet'; "
                "window.__MIRVO_SETTINGS_FOCUS__ = '';"});
  EXPECT_EQ(s.handler_count, 1u);
  // The order matters: the window is created, lowered from always-on-top and focused before the
  // timer is started.
  EXPECT_EQ(app.log(), (std::vector<std::string>{"create settings", "settings.set_always_on_top",
                                                 "settings.set_focus", "run_after"}));
  // The tab step waits for a main-loop timer of 420 ms.
  EXPECT_EQ(app.timer_delays(), std::vector<unsigned>{420});
  // Asks for a fresh snapshot; `s` was taken earlier and would not show scripts run since.
  EXPECT_TRUE(settings().scripts.empty());
  EXPECT_EQ(app.fire_timers(), 1u);
  // The later step calls the tab hook alone. The focus was already given in the start-up script.
  EXPECT_EQ(
      settings().scripts,
      std::vector<std::string>{
          "window.__MIRVO_OPEN_SETTINGS_TAB__ && window.__MIRVO_OPEN_SETTINGS_TAB__('pet');"});
}

// The tab here has no ASCII letters, so it sanitises to an empty text and gets the same 'pet' as a
// missing one. The focus is kept.
TEST_F(SettingsWindow, WithoutMainTheWindowHasNoOwner) {
  ASSERT_EQ(mirvo::open_settings_window(app, "日历", "feishu"), json(nullptr));
  EXPECT_EQ(settings().options.owner, "");
  EXPECT_EQ(settings().options.init_scripts.at(0),
            "window.__MIRVO_SETTINGS_MODE__ = true; window.__MIRVO_SETTINGS_TAB__ = 'pet'; "
            "window.__MIRVO_SETTINGS_FOCUS__ = 'feishu';");
}

TEST_F(SettingsWindow, ReopenBringsItForwardAndCallsTheHooks) {
  add_main();
  ASSERT_TRUE(mirvo::open_settings_window(app, "calendar", std::nullopt));
  // Lets the first open finish its delayed step, so that the timer check further down sees just
  // what the reopen does.
  app.fire_timers();
  app.request_close("settings");  // close only hides
  EXPECT_FALSE(settings().visible);
  // Puts the window into the states a reopen must undo. The scripts are cleared so that the
  // reopen's script stands alone.
  app.edit_window("settings", [](auto& s) {
    s.minimized = true;
    s.always_on_top = true;
    s.scripts.clear();
  });
  app.clear_log();

  ASSERT_EQ(mirvo::open_settings_window(app, "calendar", "feishu"), json(nullptr));
  // All steps run at once and in this order; the hooks come last, when the window is already
  // visible and focused. The page is loaded by now, so no timer is needed.
  EXPECT_EQ(app.log(), (std::vector<std::string>{"settings.show", "settings.unminimize",
                                                 "settings.set_always_on_top", "settings.set_focus",
                                                 "settings.eval"}));
  const auto s = settings();
  EXPECT_TRUE(s.visible);
  EXPECT_FALSE(s.minimized);
  EXPECT_FALSE(s.always_on_top);
  EXPECT_TRUE(s.focused);
  // Unlike the delayed first step, a reopen calls both hooks in a single script.
  EXPECT_EQ(s.scripts, std::vector<std::string>{"window.__MIRVO_OPEN_SETTINGS_TAB__ && "
                                                "window.__MIRVO_OPEN_SETTINGS_TAB__('calendar'); "
                                                "window.__MIRVO_FOCUS_SETTING__ && "
                                                "window.__MIRVO_FOCUS_SETTING__('feishu');"});
  EXPECT_EQ(s.options.init_scripts.size(), 1u);  // no second start-up script
  EXPECT_TRUE(app.timer_delays().empty());       // no second later step

  // The tray's entry passes nothing: back to "pet", focus hook with ''.
  ASSERT_TRUE(mirvo::open_settings_window(app, std::nullopt, std::nullopt));
  EXPECT_EQ(settings().scripts.back(),
            "window.__MIRVO_OPEN_SETTINGS_TAB__ && window.__MIRVO_OPEN_SETTINGS_TAB__('pet'); "
            "window.__MIRVO_FOCUS_SETTING__ && window.__MIRVO_FOCUS_SETTING__('');");
  // The log was cleared before the two reopens, so an empty match means that neither created a
  // window.
  EXPECT_EQ(app.log_matching("create "), std::vector<std::string>{});
}

// Follows hostile-looking values through all three scripts that carry them: start-up, delayed step
// and reopen.
TEST_F(SettingsWindow, ValuesCannotLeaveTheQuotedText) {
  // The tab shrinks to "xalert1" and the focus to "a-bc_d"; the quotes, brackets and backslashes
  // that could close the text are gone.
  const std::string tab = "x'); alert(\"1\"); ('\\", focus = "a-b' + ) \\ \"c_d";
  ASSERT_TRUE(mirvo::open_settings_window(app, tab, focus));
  EXPECT_EQ(settings().options.init_scripts.at(0),
            "window.__MIRVO_SETTINGS_MODE__ = true; window.__MIRVO_SETTINGS_TAB__ = 'xalert1'; "
            "window.__MIRVO_SETTINGS_FOCUS__ = 'a-bc_d';");
  app.fire_timers();
  ASSERT_TRUE(mirvo::open_settings_window(app, tab, focus));
  // The first entry comes from the timer, the second from the reopen.
  EXPECT_EQ(
      settings().scripts,
      (std::vector<std::string>{
          "window.__MIRVO_OPEN_SETTINGS_TAB__ && window.__MIRVO_OPEN_SETTINGS_TAB__('xalert1');",
          "window.__MIRVO_OPEN_SETTINGS_TAB__ && window.__MIRVO_OPEN_SETTINGS_TAB__('xalert1'); "
          "window.__MIRVO_FOCUS_SETTING__ && window.__MIRVO_FOCUS_SETTING__('a-bc_d');"}));
}

TEST_F(SettingsWindow, FailuresOfTheBestEffortStepsAreDropped) {
  ASSERT_TRUE(mirvo::open_settings_window(app, std::nullopt, std::nullopt));
  // The failures are set after the first open but before its timer fires, so the delayed eval
  // fails as well.
  for (const char* op : {"settings.show", "settings.unminimize", "settings.set_always_on_top",
                         "settings.set_focus", "settings.eval", "settings.hide"})
    app.fail(op, "nope");
  // The timer still counts as fired although its eval failed.
  EXPECT_EQ(app.fire_timers(), 1u);
  EXPECT_EQ(mirvo::open_settings_window(app, "pet", "x"), json(nullptr));
  app.request_close("settings");  // the hide fails quietly
}

// Eight commands race on real threads. Looking for the window and creating it must act as one
// step, or two threads could both find none and create it twice.
TEST_F(SettingsWindow, FirstOpensAtOnceShareOneWindow) {
  add_main();
  app.set_spawn_mode(mirvo::fake::SpawnMode::Threads);
  mirvo::fake::ResponseCapture answers;
  for (int i = 0; i < 8; ++i)
    ASSERT_TRUE(mirvo::dispatch_command(app, "open_settings_window", {{"tab", "pet"}}, "main",
                                        answers.responder()));
  ASSERT_TRUE(answers.wait_for(8));
  // Having all answers does not mean that the tasks have ended, so they are joined before the
  // windows are inspected.
  app.join_tasks();
  for (const auto& answer : answers.results()) EXPECT_EQ(answer, json(nullptr));
  EXPECT_EQ(app.window_labels(), (std::vector<std::string>{"main", "settings"}));
}

// Creation is the step whose failure reaches the caller, with the framework's reason after a fixed
// prefix.
TEST_F(SettingsWindow, FailedCreationIsReported) {
  add_main();
  app.fail("create settings", "no display");
  auto result = mirvo::open_settings_window(app, std::nullopt, std::nullopt);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), "无法打开设置窗口：no display");
  // No timer may be left behind, since there is no window for it to act on.
  EXPECT_TRUE(app.timer_delays().empty());
  EXPECT_FALSE(app.window_state("settings"));
}

}  // namespace

namespace {

// A file that cannot be opened gives an empty string; the first search in the page then fails the
// test.
std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// A page's file input opens a chooser titled as the settings page labels the
// input: the types each input accepts, read from the page, give the words
// of its label.
TEST(FileChooserTitle, NamedAsThePageLabelsTheInput) {
  const std::string page = slurp(MIRVO_SOURCE_DIR "/web/index.html");
  for (const std::string input : {"importInput", "petImageInput"}) {
    SCOPED_TRACE(input);
    // The matches point into `page`, which therefore has to outlive them.
    std::smatch accept, label;
    // Expects `id` to come before `accept` within the same tag. Swapping the two attributes in the
    // page would fail this search.
    ASSERT_TRUE(std::regex_search(
        page, accept, std::regex("<input[^>]*id=\"" + input + "\"[^>]*accept=\"([^\"]*)\"")));
    // "." does not match a line break, so the label has to stand on one line of the page.
    ASSERT_TRUE(std::regex_search(
        page, label, std::regex("<label[^>]*for=\"" + input + "\"[^>]*>(.*)</label>")));
    std::vector<std::string> types;
    std::stringstream list(accept[1].str());
    // Splits at commas without trimming: a space after a comma in the page would become part of
    // the next type.
    for (std::string type; std::getline(list, type, ',');) types.push_back(type);
    const std::string title = mirvo::file_chooser_title(types);
    // The surrounding ">" and "<" demand that the title is the whole text between two tags, not a
    // piece of a longer one.
    EXPECT_NE(label[1].str().find(">" + title + "<"), std::string::npos) << title;
  }
  EXPECT_EQ(mirvo::file_chooser_title({"application/json"}), "导入备份");
  EXPECT_EQ(mirvo::file_chooser_title({"image/gif", "image/png"}), "上传形象");
  // Any other input: the chooser's plain name, in the program's words.
  for (const std::vector<std::string>& types :
       std::vector<std::vector<std::string>>{{}, {"text/plain"}, {"image/png", "application/pdf"}})
    EXPECT_EQ(mirvo::file_chooser_title(types), "选择文件");
}

}  // namespace
