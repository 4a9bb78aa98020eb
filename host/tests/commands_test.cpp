// The command dispatcher: names, where each command runs, and the argument
// reader with its rejection texts.

#include "commands.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "fake/fake_app.h"
#include "sticky_window.h"

using namespace mirvo;
using fake::FakeApp;

namespace {

using Strings = std::vector<std::string>;

// Flattens both outcomes into one string, so a table row can compare with a single EXPECT_EQ. A
// command that succeeds where a rejection was expected then shows up as "<ok>", and error() is not
// called on a result that holds a value.
std::string error_of(const fw::CommandResult& r) { return r ? "<ok>" : r.error(); }

// Keeps anything a command writes to the user's folders inside a temporary
// one for the whole suite.
class CommandsTest : public ::testing::Test {
 protected:
  // Runs once, before the first test of this fixture. The environment belongs to the whole
  // process, so the variables have to be set before any command looks up a folder.
  static void SetUpTestSuite() {
    // The process id keeps test processes that run at the same time out of each other's folder.
    home() =
        std::filesystem::temp_directory_path() / ("commands_test_" + std::to_string(::getpid()));
    std::filesystem::create_directories(home());
    ::setenv("HOME", home().c_str(), 1);
    ::setenv("XDG_CACHE_HOME", (home() / "cache").c_str(), 1);
    ::setenv("XDG_DATA_HOME", (home() / "data").c_str(), 1);
  }
  static void TearDownTestSuite() { std::filesystem::remove_all(home()); }
  // A local static behind a function is built on first use and needs no definition outside the
  // class. It is returned by reference because SetUpTestSuite assigns the path through it, and
  // TearDownTestSuite later deletes that same path.
  static std::filesystem::path& home() {
    static std::filesystem::path path;
    return path;
  }
};

}  // namespace

// ---- the argument reader -----------------------------------------------------------

TEST(ArgReader, KindTable) {
  // Each value picks one getter in the switch below. Text, Truth and Any insist on the key; the
  // Opt kinds treat a missing key and null alike as absent. Any is the one required kind that
  // takes null as a value.
  enum Kind { Text, OptText, Truth, OptTruth, OptCount, OptNumber, Any };
  struct Case {
    Kind kind;
    const char* args;      // JSON text of the argument object
    std::string expected;  // the value read, dumped as JSON ("absent" for none), or the reason
  };
  // Just the reason. The prefix naming the key and the command is added where the error is
  // compared, so a row holds only the part that differs.
  const std::string missing = "command cmd missing required key k";
  // The count rows sit on the edges of 32 bits: 4294967295 is the last value accepted and
  // 4294967296 is refused. An integer out of range is an "invalid value", whereas a number written
  // with a fraction is an "invalid type", even 3.0, because the parser keeps it as floating point.
  // The optional number accepts integers too: -3 is read as a double and so dumps as -3.0.
  const Case cases[] = {
      {Text, R"({"k":"x"})", R"("x")"},
      {Text, R"({"k":""})", R"("")"},
      {Text, R"({})", missing},
      {Text, R"({"K":"x"})", missing},  // keys match exactly
      {Text, R"({"k":null})", "invalid type: null, expected a string"},
      {Text, R"({"k":5})", "invalid type: integer `5`, expected a string"},
      {Text, R"({"k":true})", "invalid type: boolean `true`, expected a string"},
      {Text, R"({"k":[1]})", "invalid type: sequence, expected a string"},
      {Text, R"({"k":{}})", "invalid type: map, expected a string"},
      {OptText, R"({"k":"x"})", R"("x")"},
      {OptText, R"({})", "absent"},
      {OptText, R"({"k":null})", "absent"},
      {OptText, R"({"k":1.5})", "invalid type: floating point `1.5`, expected a string"},
      {Truth, R"({"k":true})", "true"},
      {Truth, R"({"k":false})", "false"},
      {Truth, R"({})", missing},
      {Truth, R"({"k":null})", "invalid type: null, expected a boolean"},
      {Truth, R"({"k":"x"})", "invalid type: string \"x\", expected a boolean"},
      {Truth, R"({"k":1})", "invalid type: integer `1`, expected a boolean"},
      {OptTruth, R"({"k":false})", "false"},
      {OptTruth, R"({})", "absent"},
      {OptTruth, R"({"k":null})", "absent"},
      {OptTruth, R"({"k":"true"})", "invalid type: string \"true\", expected a boolean"},
      {OptCount, R"({"k":0})", "0"},
      {OptCount, R"({"k":4294967295})", "4294967295"},
      {OptCount, R"({})", "absent"},
      {OptCount, R"({"k":null})", "absent"},
      {OptCount, R"({"k":4294967296})", "invalid value: integer `4294967296`, expected u32"},
      {OptCount, R"({"k":18446744073709551615})",
       "invalid value: integer `18446744073709551615`, expected u32"},
      {OptCount, R"({"k":-1})", "invalid value: integer `-1`, expected u32"},
      {OptCount, R"({"k":2.5})", "invalid type: floating point `2.5`, expected u32"},
      {OptCount, R"({"k":3.0})", "invalid type: floating point `3.0`, expected u32"},
      {OptCount, R"({"k":"7"})", "invalid type: string \"7\", expected u32"},
      {OptNumber, R"({"k":0.7})", "0.7"},
      {OptNumber, R"({"k":-3})", "-3.0"},
      {OptNumber, R"({"k":1e300})", "1e+300"},
      {OptNumber, R"({})", "absent"},
      {OptNumber, R"({"k":null})", "absent"},
      {OptNumber, R"({"k":"0.7"})", "invalid type: string \"0.7\", expected f64"},
      {Any, R"({"k":null})", "null"},
      {Any, R"({"k":[{"role":"user"}]})", R"([{"role":"user"}])"},
      {Any, R"({"k":"text"})", R"("text")"},
      {Any, R"({})", missing},
  };
  for (const auto& c : cases) {
    // Kind is an unscoped enum, so the trace shows its number: a failing row that starts with 0 is
    // a Text row.
    SCOPED_TRACE(std::to_string(c.kind) + " " + c.args);
    json args = json::parse(c.args);
    ArgReader in(args, "cmd");
    // Stays "absent" unless a getter supplies a value. No row may therefore use "absent" as its
    // text argument, since the two could not be told apart.
    json got = "absent";
    // Generic because the optional getters hold different types. The condition asks whether a
    // value is present, not whether it is true, so {"k":false} is kept as false instead of being
    // reported as absent.
    auto keep = [&](const auto& v) {
      if (v) got = *v;
    };
    // The required getters return something even when they fail. Whatever lands in got then is
    // ignored, because ok() is asked before got is looked at.
    switch (c.kind) {
      case Text:
        got = in.text("k");
        break;
      case OptText:
        keep(in.optional_text("k"));
        break;
      case Truth:
        got = in.truth("k");
        break;
      case OptTruth:
        keep(in.optional_truth("k"));
        break;
      case OptCount:
        keep(in.optional_count("k"));
        break;
      case OptNumber:
        keep(in.optional_number("k"));
        break;
      case Any:
        got = in.any("k");
        break;
    }
    if (in.ok()) {
      // dump() puts quotes around strings, so the text x must be listed as "x" with its quotes,
      // while the bare word absent can only come from the marker.
      EXPECT_EQ(got == "absent" ? std::string("absent") : got.dump(), c.expected);
    } else {
      // The reader must name both the key and the command it was built with; the command name
      // passed to the constructor appears nowhere but in messages like this one.
      EXPECT_EQ(in.error(), "invalid args `k` for command `cmd`: " + c.expected);
    }
  }
}

TEST(ArgReader, TheFirstFailureWinsAndLaterKeysAreNotRead) {
  // Key a has the wrong type and b is perfectly valid. An empty result for b can therefore only
  // come from the earlier failure, not from b itself.
  json args = {{"a", 1}, {"b", "fine"}};
  ArgReader in(args, "x");
  EXPECT_EQ(in.text("a"), "");
  EXPECT_EQ(in.text("b"), "") << "not read after a failure";
  EXPECT_EQ(in.optional_count("missing"), std::nullopt);
  // The error still speaks of a, although two more reads followed it.
  EXPECT_EQ(in.error(),
            "invalid args `a` for command `x`: invalid type: integer `1`, expected a string");

  // An argument value that is not an object has no keys at all.
  for (const char* text : {"null", "[]", "\"s\"", "3"}) {
    json odd = json::parse(text);
    ArgReader r(odd, "open_target");
    // The optional read has to come first. A failure sticks to the reader, so after the required
    // read below ok() could no longer show that a missing optional key is harmless.
    EXPECT_EQ(r.optional_text("tab"), std::nullopt);
    EXPECT_TRUE(r.ok());
    (void)r.text("target");
    // A non-object is reported as a missing key, not as a wrong type: null, [], "s" and 3 all give
    // this same text.
    EXPECT_EQ(r.error(),
              "invalid args `target` for command `open_target`: command open_target missing "
              "required key target");
  }
}

// ---- dispatch ----------------------------------------------------------------------------

TEST_F(CommandsTest, UnknownAndDifferentlyCasedNamesAreNotTaken) {
  // One app and one capture serve all the names, so the two checks after the loop cover every
  // attempt at once.
  FakeApp app;
  fake::ResponseCapture answers;
  for (const char* name : {"Quit_mirvo", "QUIT_MIRVO", "quit_mirvo ", "", "quit",
                           "plugin:window|show", "show_main_window\n", "toggleMainWindow"}) {
    SCOPED_TRACE(name);
    // False means the name was not taken and the responder was left unanswered. The rejection is
    // then up to the caller, as the bridge shows further down.
    EXPECT_FALSE(dispatch_command(app, name, json::object(), "main", answers.responder()));
  }
  EXPECT_EQ(answers.count(), 0u);
  EXPECT_TRUE(app.log().empty()) << "nothing ran";
  // A page calling such a name gets the bridge's rejection.
  fw::AppConfig config;
  // Installs the real dispatcher behind the fake app's bridge, so the page message below travels
  // through both and the "not found" text comes from the bridge.
  config.command_handler = dispatch_command;
  app.set_config(config);
  fw::WindowOptions main;
  main.label = "main";
  app.add_window(main);
  fake::ResponseCapture page;
  app.page_message("main", R"({"kind":"invoke","command":"Quit_mirvo","args":{}})",
                   page.responder());
  EXPECT_EQ(page.only(), fw::CommandResult(std::unexpected("Command Quit_mirvo not found")));
}

TEST_F(CommandsTest, EveryNameIsTakenSyncOnesAnswerAtOnceAsyncOnesInATask) {
  // The sync flag is the whole expectation: true means answered before dispatch_command returns
  // with no task left, false means no answer yet and exactly one task waiting.
  struct Case {
    const char* name;
    bool sync;
  };
  const Case cases[] = {
      {"quit_mirvo", true},
      {"show_main_window", false},
      {"toggle_main_window", false},
      {"hide_main_to_pet", true},
      {"ai_request", false},
      {"ai_request_stream", false},
      {"show_pet_window", true},
      {"hide_pet_window", true},
      {"open_target", false},
      {"http_get_json", false},
      {"open_settings_window", false},
      {"save_backup", false},
      {"show_sticky_window", false},
      {"hide_sticky_window", true},
      {"set_sticky_collapsed", true},
      {"open_site_in_browser", true},
      {"secret_get", false},
      {"secret_set", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeApp app;
    // Queued tasks wait until run_tasks is called, which leaves a moment between dispatch and
    // execution to look at. It has to be set before the dispatch.
    app.set_spawn_mode(fake::SpawnMode::Queued);
    app.set_save_dialog_answer(std::nullopt);
    fake::ResponseCapture answers;
    // The arguments are empty on purpose. Commands with required keys, such as open_target, are
    // still taken, and their rejection also arrives through the task: the count is 0 after the
    // dispatch and 1 after run_tasks.
    ASSERT_TRUE(dispatch_command(app, c.name, json::object(), "main", answers.responder()));
    EXPECT_EQ(answers.count(), c.sync ? 1u : 0u);
    EXPECT_EQ(app.pending_tasks(), c.sync ? 0u : 1u);
    app.run_tasks();
    // Checked for the sync commands too, where running the empty queue must not add a second
    // answer.
    EXPECT_EQ(answers.count(), 1u) << "exactly one answer";
  }
}

TEST_F(CommandsTest, ArgumentErrorsReachThePageAndTheCommandDoesNotRun) {
  struct Case {
    const char* name;
    const char* args;
    std::string expected;
  };
  // Several rows also pin the order in which keys are read, since only the first failure is
  // reported. With endpoint set to 7 and apiKey, model and messages all missing, the answer names
  // endpoint, so endpoint is read before them. Reordering the reads in a command changes these
  // texts.
  const Case cases[] = {
      {"open_target", R"({"kind":"url"})",
       "invalid args `target` for command `open_target`: command open_target missing required key "
       "target"},
      {"open_target", R"({"target":"https://example.org"})",
       "invalid args `kind` for command `open_target`: command open_target missing required key "
       "kind"},
      {"set_sticky_collapsed", R"({})",
       "invalid args `collapsed` for command `set_sticky_collapsed`: command set_sticky_collapsed "
       "missing required key collapsed"},
      {"set_sticky_collapsed", R"({"collapsed":null})",
       "invalid args `collapsed` for command `set_sticky_collapsed`: invalid type: null, expected "
       "a boolean"},
      {"show_main_window", R"({"focus":"no"})",
       "invalid args `focus` for command `show_main_window`: invalid type: string \"no\", "
       "expected a boolean"},
      {"show_sticky_window", R"({"collapsed":"yes"})",
       "invalid args `collapsed` for command `show_sticky_window`: invalid type: string \"yes\", "
       "expected a boolean"},
      {"http_get_json", R"({"address":"x"})",
       "invalid args `url` for command `http_get_json`: command http_get_json missing required key "
       "url"},
      {"open_settings_window", R"({"tab":3})",
       "invalid args `tab` for command `open_settings_window`: invalid type: integer `3`, expected "
       "a string"},
      {"save_backup", R"({"fileName":"a.json"})",
       "invalid args `contents` for command `save_backup`: command save_backup missing required "
       "key contents"},
      {"save_backup", R"({"fileName":"a.json","contents":"{}","windowLabel":false})",
       "invalid args `windowLabel` for command `save_backup`: invalid type: boolean `false`, "
       "expected a string"},
      {"ai_request",
       R"({"protocol":"openai","endpoint":"e","apiKey":"k","model":"m","messages":[],"maxTokens":2.5})",
       "invalid args `maxTokens` for command `ai_request`: invalid type: floating point `2.5`, "
       "expected u32"},
      {"ai_request",
       R"({"protocol":"openai","endpoint":"e","apiKey":"k","model":"m","messages":[],"maxTokens":-1})",
       "invalid args `maxTokens` for command `ai_request`: invalid value: integer `-1`, expected "
       "u32"},
      {"ai_request",
       R"({"protocol":"openai","endpoint":"e","apiKey":"k","model":"m","messages":[],"maxTokens":4294967296})",
       "invalid args `maxTokens` for command `ai_request`: invalid value: integer `4294967296`, "
       "expected u32"},
      {"ai_request", R"({"protocol":"openai","endpoint":"e","apiKey":"k","model":"m"})",
       "invalid args `messages` for command `ai_request`: command ai_request missing required key "
       "messages"},
      {"ai_request",
       R"({"protocol":"openai","endpoint":"e","apiKey":"k","model":"m","messages":[],"temperature":"hot"})",
       "invalid args `temperature` for command `ai_request`: invalid type: string \"hot\", "
       "expected f64"},
      {"ai_request_stream", R"({"protocol":"openai"})",
       "invalid args `requestId` for command `ai_request_stream`: command ai_request_stream "
       "missing "
       "required key requestId"},
      {"ai_request_stream", R"({"requestId":"r1","protocol":"openai","endpoint":7})",
       "invalid args `endpoint` for command `ai_request_stream`: invalid type: integer `7`, "
       "expected a string"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " " + c.args);
    FakeApp app;
    fake::ResponseCapture answers;
    ASSERT_TRUE(dispatch_command(app, c.name, json::parse(c.args), "main", answers.responder()));
    EXPECT_EQ(error_of(answers.only()), c.expected);
    Strings ops = app.log();
    // An async command checks its arguments inside its task, so the spawn itself is logged even
    // when the call is rejected. Those entries are dropped; anything left over would be work the
    // command did.
    std::erase_if(ops, [](const std::string& op) { return op.starts_with("spawn"); });
    EXPECT_TRUE(ops.empty()) << "the command did not run: " << (ops.empty() ? "" : ops.front());
    // Emitted events are looked up separately from the log, so a command that told a page
    // something before rejecting its arguments is caught here.
    EXPECT_TRUE(app.emitted().empty());
  }
}

TEST_F(CommandsTest, OptionalArgumentsAbsentOrNullAndExtraKeysReachTheCommand) {
  // Each call passes the argument check; what the command itself answers
  // belongs to its owner, so only "not an argument error" is checked here.
  struct Case {
    const char* name;
    const char* args;
  };
  // Here messages is null and still passes, while the previous test rejects a call without the
  // key: the key must exist, but its value may be any JSON. Unknown keys such as extra or kind are
  // ignored.
  const Case cases[] = {
      {"show_sticky_window", R"({})"},
      {"show_sticky_window", R"({"collapsed":null})"},
      {"open_settings_window", R"({"tab":null,"focus":null})"},
      {"ai_request",
       R"({"protocol":"openai","endpoint":"e","apiKey":"","model":"m","messages":null})"},
      {"ai_request",
       R"({"protocol":"openai","endpoint":"e","apiKey":"","model":"m","messages":[],"maxTokens":null,"system":null,"temperature":null})"},
      {"ai_request",
       R"({"protocol":"openai","endpoint":"e","apiKey":"","model":"m","messages":[],"maxTokens":4294967295})"},
      {"http_get_json", R"({"url":"ftp://nowhere","kind":"ignored"})"},
      {"save_backup", R"({"fileName":"a.json","contents":"{}","windowLabel":null,"extra":[1,2]})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " " + c.args);
    FakeApp app;
    // No file is chosen in the save dialog, so the save_backup row gets past its arguments without
    // a destination to write to.
    app.set_save_dialog_answer(std::nullopt);
    fake::ResponseCapture answers;
    ASSERT_TRUE(dispatch_command(app, c.name, json::parse(c.args), "main", answers.responder()));
    // Success passes as well, since error_of turns it into "<ok>", and so does a failure of the
    // command's own, such as one over the ftp address.
    EXPECT_FALSE(error_of(answers.only()).starts_with("invalid args")) << error_of(answers.only());
  }
}

TEST_F(CommandsTest, ResultsTravelAsJson) {
  // The app is shared by all four calls because the second toggle depends on what the first one
  // did.
  FakeApp app;
  // The state has to be registered with the app before the command runs, so that the flag it sets
  // can be read back at the end.
  app.manage(std::make_shared<StickyCollapsed>());
  fake::ResponseCapture answers;
  dispatch_command(app, "toggle_main_window", json::object(), "pet", answers.responder());
  // The nested braces build a JSON object, {"unused":1}; a key the command does not know must not
  // disturb the toggle.
  dispatch_command(app, "toggle_main_window", {{"unused", 1}}, "pet", answers.responder());
  dispatch_command(app, "set_sticky_collapsed", {{"collapsed", true}, {"source", "x"}}, "sticky",
                   answers.responder());
  dispatch_command(app, "quit_mirvo", json::object(), "pet", answers.responder());
  auto results = answers.results();
  // Asserted, not just expected, because the lines below index into the list. Entries follow the
  // order of the calls.
  ASSERT_EQ(results.size(), 4u);
  EXPECT_EQ(*results[0], json(true));
  EXPECT_EQ(*results[1], json(false));
  // A command with nothing to return answers JSON null, which is still a success and not a missing
  // answer.
  EXPECT_EQ(*results[2], json(nullptr));
  EXPECT_TRUE(app.state<StickyCollapsed>()->value.load());
  EXPECT_EQ(*results[3], json(nullptr));
  EXPECT_EQ(app.exit_code(), 0);
}

TEST_F(CommandsTest, AsyncCallsRunSideBySideOnWorkerThreads) {
  FakeApp app;
  // Unlike the queued mode used above, tasks run here without a run_tasks call, so the test has to
  // wait for the answers.
  app.set_spawn_mode(fake::SpawnMode::Threads);
  fake::ResponseCapture answers;
  // The eight addresses differ but none is a URL, so each call is expected to fail and no server
  // has to be reachable.
  for (int i = 0; i < 8; ++i)
    ASSERT_TRUE(dispatch_command(app, "http_get_json", {{"url", "not a url " + std::to_string(i)}},
                                 "main", answers.responder()));
  ASSERT_TRUE(answers.wait_for(8));
  // An answer can be recorded before its thread has finished. Joining makes sure that no task is
  // still using the app or the capture when the results are read and both locals are destroyed.
  app.join_tasks();
  for (const auto& r : answers.results()) EXPECT_FALSE(r.has_value());
}
