// The framework's core, shared by the GTK framework and the fake: message
// reading, the capability check, window-operation arguments, routing,
// navigation decisions, pixel arithmetic and the launch log. (The GTK half
// runs in tests/e2e.)
#include <gtest/gtest.h>

#include "fake/fake_app.h"
#include "framework/basics.h"
#include "framework/bridge_protocol.h"

namespace {

using namespace mirvo::fw;
using namespace mirvo::fw::bridge;
using mirvo::json;
using mirvo::Result;

TEST(BridgeMessage, ReadsTheThreeKinds) {
  auto invoke = parse_message(R"({"kind":"invoke","command":"open_target","args":{"target":"x"}})");
  ASSERT_TRUE(invoke);
  EXPECT_EQ(invoke->kind, Message::Kind::Invoke);
  EXPECT_EQ(invoke->name, "open_target");
  EXPECT_EQ(invoke->args, json({{"target", "x"}}));
  // Invoke messages name no permission, so the capability lists do not limit which window may call
  // a command; window and emit messages do name one.
  EXPECT_FALSE(required_permission(*invoke));

  auto no_args = parse_message(R"({"kind":"invoke","command":"quit_mirvo","args":null})");
  ASSERT_TRUE(no_args);
  // For an invoke, null arguments become an empty object, so a command handler gets an object even
  // when the page sent nothing. An emit keeps null as its payload, as checked below.
  EXPECT_EQ(no_args->args, json::object());

  auto window = parse_message(R"({"kind":"window","op":"setPosition","args":{"x":1,"y":2}})");
  ASSERT_TRUE(window);
  EXPECT_EQ(required_permission(*window), "window:setPosition");

  auto emit = parse_message(R"({"kind":"emit","event":"mirvo:state"})");
  ASSERT_TRUE(emit);
  EXPECT_EQ(emit->args, nullptr);  // no payload: null
  EXPECT_EQ(required_permission(*emit), "event:emit");
}

TEST(BridgeMessage, RefusesMalformedMessagesWithAClearText) {
  // Each row is a message and its exact refusal. Once the command name has been read, the error
  // about its arguments names the command instead of using the general malformed-message prefix.
  const std::pair<const char*, const char*> cases[] = {
      {"not json", "Malformed bridge message: expected a JSON object"},
      {"[1]", "Malformed bridge message: expected a JSON object"},
      {R"({"command":"x"})", "Malformed bridge message: no `kind`"},
      {R"({"kind":"invoke"})", "Malformed bridge message: `command` must be a non-empty string"},
      {R"({"kind":"invoke","command":""})",
       "Malformed bridge message: `command` must be a non-empty string"},
      {R"({"kind":"invoke","command":"x","args":[1]})",
       "invalid args for command x: expected an object of named arguments"},
      {R"({"kind":"window","op":5})", "Malformed bridge message: `op` must be a non-empty string"},
      {R"({"kind":"emit"})", "Malformed bridge message: `event` must be a non-empty string"},
      {R"({"kind":"eval","code":"x"})", "Malformed bridge message: unknown kind eval"},
  };
  for (const auto& [text, error] : cases) {
    auto m = parse_message(text);
    ASSERT_FALSE(m) << text;
    EXPECT_EQ(m.error(), error) << text;
  }
}

// A text of `levels` nested lists.
std::string lists(std::size_t levels) {
  return std::string(levels, '[') + std::string(levels, ']');
}

TEST(JsonDepth, CountsListsAndObjectsButNotBracketsInStrings) {
  // The depth is the largest number of lists and objects open at once, not their total. In the
  // fourth text the outer object, the list, the inner object and its empty list make 4; the later
  // object under c only reaches 2.
  const std::pair<std::string, std::size_t> texts[] = {
      {"", 0},
      {"17", 0},
      {"[]", 1},
      {R"({"a":[1,{"b":[]}],"c":{}})", 4},
      {R"("[[[{{{")", 0},
      {R"(["a\"[[", "\\", [1]])", 2},  // an escaped quote, then an escaped backslash
      {lists(100000), 100000},
  };
  for (const auto& [text, depth] : texts)
    EXPECT_EQ(mirvo::json_nesting_depth(text), depth) << text.substr(0, 40);

  // The limit itself is still accepted and one level more is not. Wrapping a value of exactly that
  // depth in an object adds the level that tips it over. The last check builds a JSON string from
  // the brackets without parsing them, so it has no depth.
  EXPECT_FALSE(mirvo::json_too_deep(json::parse(lists(mirvo::kMaxJsonDepth))));
  EXPECT_TRUE(mirvo::json_too_deep(json::parse(lists(mirvo::kMaxJsonDepth + 1))));
  EXPECT_TRUE(mirvo::json_too_deep(json{{"a", json::parse(lists(mirvo::kMaxJsonDepth))}}));
  EXPECT_FALSE(mirvo::json_too_deep(json("[[[[")));
}

// A page message whose whole text nests `levels` deep, the extra levels put
// where each kind carries its value.
std::string message_nested(const std::string& kind, std::size_t levels) {
  // The message object and its args object or payload list already take two levels, so the value
  // gets the rest: for 1000 levels, 998 nested lists. levels must be at least 2, since the
  // unsigned subtraction would otherwise wrap round to a huge count.
  const std::string inner = lists(levels - 2);
  if (kind == "invoke") return R"({"kind":"invoke","command":"echo","args":{"v":)" + inner + "}}";
  if (kind == "emit") return R"({"kind":"emit","event":"page://hi","payload":[)" + inner + "]}";
  return R"({"kind":"window","op":"setPosition","args":{"x":)" + inner + "}}";
}

TEST(BridgeMessage, RefusesMessagesNestedTooDeepBeforeReadingThem) {
  const std::string refusal =
      "Malformed bridge message: lists and objects nest deeper than 1000 levels";
  for (const std::string kind : {"invoke", "emit", "window"}) {
    SCOPED_TRACE(kind);
    // Even the window message passes here, although its x is a list: parse_message does not check
    // an operation's own arguments. That is left to read_window_call.
    EXPECT_TRUE(parse_message(message_nested(kind, mirvo::kMaxJsonDepth)));
    for (std::size_t levels : {mirvo::kMaxJsonDepth + 1, std::size_t{100000}}) {
      // One level over the limit pins the boundary, and 100000 shows that far deeper input gets
      // the same ordinary refusal.
      auto m = parse_message(message_nested(kind, levels));
      ASSERT_FALSE(m) << levels;
      EXPECT_EQ(m.error(), refusal) << levels;
    }
  }
  // Brackets inside a text are text, however many.
  auto flat =
      parse_message(R"({"kind":"emit","event":"e","payload":")" + std::string(100000, '[') + "\"}");
  ASSERT_TRUE(flat);
  EXPECT_EQ(flat->args, std::string(100000, '['));
}

TEST(Capability, GrantsOnlyListedOperationsToListedWindows) {
  const std::vector<std::string> windows = {"main", "pet", "settings", "sticky"};
  const std::vector<std::string> permissions = {"window:setAlwaysOnTop", "window:close",
                                                "event:emit"};
  for (const auto& label : windows) {
    EXPECT_TRUE(check_capability(label, "window:setAlwaysOnTop", windows, permissions)) << label;
  }
  // The window is listed but the operation is not; the automation-1 case below is the reverse.
  // Both conditions must hold, and either failure gives the same form of text, naming the
  // permission and the window.
  auto minimize = check_capability("main", "window:minimize", windows, permissions);
  ASSERT_FALSE(minimize);
  EXPECT_EQ(minimize.error(), "Permission window:minimize is not granted to window \"main\"");
  auto stranger = check_capability("automation-1", "event:emit", windows, permissions);
  ASSERT_FALSE(stranger);
  EXPECT_EQ(stranger.error(), "Permission event:emit is not granted to window \"automation-1\"");
  // Case matters, as in the list.
  EXPECT_FALSE(check_capability("Main", "window:close", windows, permissions));
  EXPECT_FALSE(check_capability("main", "window:Close", windows, permissions));
}

Result<WindowCall> window_call(const char* op, json args) {
  // Builds the Message directly rather than through parse_message, so the argument checks can be
  // tried with any JSON value, such as a bare true or null.
  return read_window_call(Message{Message::Kind::Window, op, std::move(args)});
}

TEST(WindowCall, ReadsArgumentsOrSaysWhatIsWrong) {
  auto pos = window_call("setPosition", {{"x", -1920}, {"y", 10.6}});
  ASSERT_TRUE(pos);
  // Fractions are rounded to the nearest pixel, not cut off, so 10.6 becomes 11. Negative
  // coordinates are valid, as on a monitor left of the main one.
  EXPECT_EQ(*pos->position, (Position{-1920, 11}));
  // The extra type key is accepted and does not change the numbers.
  auto size = window_call("setSize", {{"width", 242}, {"height", 294}, {"type", "Physical"}});
  ASSERT_TRUE(size);
  EXPECT_EQ(*size->size, (Size{242, 294}));
  auto top = window_call("setAlwaysOnTop", true);
  ASSERT_TRUE(top);
  EXPECT_EQ(top->flag, true);
  EXPECT_TRUE(window_call("isVisible", nullptr));

  // A string is not converted to the number or boolean it spells, so "1" and "true" are refused.
  // 1e12 is a number but too large, which has its own text. An unknown operation is refused by
  // name.
  const std::tuple<const char*, json, const char*> bad[] = {
      {"setPosition", nullptr, "setPosition needs {x, y}"},
      {"setPosition", {{"x", 1}}, "setPosition needs a number `y`"},
      {"setPosition", {{"x", "1"}, {"y", 2}}, "setPosition needs a number `x`"},
      {"setPosition", {{"x", 1e12}, {"y", 2}}, "setPosition: `x` is out of range"},
      {"setSize", {{"width", 0}, {"height", 10}}, "setSize needs a positive width and height"},
      {"setSize", {{"width", 10}, {"height", -3}}, "setSize needs a positive width and height"},
      {"setAlwaysOnTop", "true", "setAlwaysOnTop needs true or false"},
      {"setAlwaysOnTop", nullptr, "setAlwaysOnTop needs true or false"},
      {"minimize", nullptr, "Unknown window operation minimize"},
  };
  for (const auto& [op, args, error] : bad) {
    auto call = window_call(op, args);
    ASSERT_FALSE(call) << op << " " << args;
    EXPECT_EQ(call.error(), error) << op << " " << args;
  }
}

TEST(PageValues, MonitorPositionAndSizeAsThePagesSeeThem) {
  // The second position and size pair, with height 984, does not reach the page: only the first
  // pair, with height 1024, appears in the JSON below.
  Monitor m{"HDMI-1", {-1280, 0}, {1280, 1024}, {-1280, 0}, {1280, 984}, 2};
  // The comparison is on dumped text, which works because the JSON library sorts object keys by
  // default. The scale is a floating-point value, so 2 prints as 2.0.
  EXPECT_EQ(monitor_json(m).dump(),
            R"({"name":"HDMI-1","position":{"x":-1280,"y":0},"scaleFactor":2.0,)"
            R"("size":{"height":1024,"width":1280}})");
  EXPECT_EQ(monitor_json(std::nullopt), nullptr);
}

TEST(Navigation, OnlyOurOriginLoadsAndWebAddressesGoToTheBrowser) {
  // The host must match as a whole: localhost.evil.example begins with our host name but is
  // refused, so a plain prefix test on the address would be wrong. The scheme of a web address is
  // matched without regard to case, and an empty address is refused.
  const std::pair<const char*, Navigation> cases[] = {
      {"app://localhost/index.html", Navigation::Allow},
      {"app://localhost/pet.html?x=1#y", Navigation::Allow},
      {"app://localhost", Navigation::Allow},
      {"about:blank", Navigation::Allow},
      {"app://localhost.evil.example/index.html", Navigation::Refuse},
      {"app://other/index.html", Navigation::Refuse},
      {"https://example.com/", Navigation::OpenInBrowser},
      {"HTTP://example.com/", Navigation::OpenInBrowser},
      {"file:///etc/passwd", Navigation::Refuse},
      {"javascript:alert(1)", Navigation::Refuse},
      {"data:text/html,<p>", Navigation::Refuse},
      {"", Navigation::Refuse},
  };
  for (const auto& [uri, expected] : cases) {
    EXPECT_EQ(classify_navigation(uri), expected) << uri;
  }
}

TEST(Pixels, PhysicalIsLogicalTimesScaleRoundedHalfAwayFromZero) {
  const std::tuple<double, double, int32_t> to_phys[] = {{220, 1, 220},
                                                         {220, 2, 440},
                                                         {242, 1.25, 303} /* 302.5 */,
                                                         {-3, 1.5, -5} /* -4.5 */,
                                                         {10, 0, 10} /* no scale: 1 */};
  // Halves move away from zero on both sides: 242 x 1.25 = 302.5 gives 303, and -3 x 1.5 = -4.5
  // gives -5. A scale of 0 counts as 1, leaving 10 unchanged.
  for (const auto& [logical, scale, physical] : to_phys) {
    EXPECT_EQ(to_physical(logical, scale), physical) << logical << " x " << scale;
  }
  const std::tuple<int64_t, double, int32_t> to_log[] = {
      {440, 2, 220}, {303, 2, 152} /* 151.5 */, {-303, 2, -152}, {5, 3, 2}};
  // The way back divides and rounds by the same rule, so -303 / 2 = -151.5 gives -152 and 5 / 3
  // gives 2. A size with a half can therefore differ by a pixel after a round trip.
  for (const auto& [physical, scale, logical] : to_log) {
    EXPECT_EQ(to_logical(physical, scale), logical) << physical << " / " << scale;
  }
  // Half the space left over is added to the area's origin: (1920 - 520) / 2 = 700 and (1040 -
  // 720) / 2 = 160.
  EXPECT_EQ(centred({0, 0}, {1920, 1040}, {520, 720}), (Position{700, 160}));
  // The window is one pixel larger than the area each way; half of -1 becomes 0, so it stays at
  // the area's origin instead of shifting by a pixel.
  EXPECT_EQ(centred({1920, 24}, {1280, 1000}, {1281, 1001}), (Position{1920, 24}));
  // A window larger than the area is not held at its edge: (100 - 300) / 2 = -100, so it overhangs
  // equally on both sides.
  EXPECT_EQ(centred({0, 0}, {100, 100}, {300, 300}), (Position{-100, -100}));
}

TEST(LaunchLog, OneJsonLinePerLaunchWhateverTheTarget) {
  EXPECT_EQ(launch_log_line("open_uri", "https://example.com/?q=\"a\""),
            "{\"op\":\"open_uri\",\"target\":\"https://example.com/?q=\\\"a\\\"\"}\n");
  // A path that is not UTF-8 still yields one line of valid JSON.
  std::string line = launch_log_line("spawn_program", "/opt/\xff\xfe/app");
  ASSERT_EQ(line.back(), '\n');
  // The first newline is also the last character, so a reader that splits the log at newlines gets
  // the whole record as one line.
  EXPECT_EQ(line.find('\n'), line.size() - 1);
  // parse throws on invalid JSON, which would fail the test. Only op is compared afterwards, so
  // how the two invalid bytes are written is left open.
  auto parsed = json::parse(line);
  EXPECT_EQ(parsed["op"], "spawn_program");
}

TEST(BridgeScript, CarriesTheLabelAndPermissionsAsJsonValues) {
  std::string script = bridge_script("a\"b</script>", true, {"window:show", "event:listen"});
  // The label is inserted as a JSON string literal, so its quote is escaped and cannot end the
  // constant early. The closing script tag stays as it is.
  EXPECT_NE(script.find(R"(const LABEL = "a\"b</script>";)"), std::string::npos);
  EXPECT_NE(script.find(R"(const PERMS = new Set(["window:show","event:listen"]);)"),
            std::string::npos);
  EXPECT_NE(script.find("const GRANTED = true;"), std::string::npos);
  EXPECT_NE(bridge_script("x", false, {}).find("const GRANTED = false;"), std::string::npos);
  // The delivery body reads the event and payload from its arguments only.
  EXPECT_EQ(
      dispatch_body(),
      "const d = window.__MIRVO_DISPATCH__;\nif (typeof d === 'function') d(event, payload);\n"
      "return null;");
}

// One page call through the router the GTK framework uses, here driven by
// the fake: each kind of call, its capability, and the texts of refusals.
TEST(Routing, PageCallsReachCommandsEventsAndTheirOwnWindow) {
  mirvo::fake::FakeApp app;
  AppConfig config;
  config.capability_windows = {"main"};
  // hide is deliberately absent, so the main window, listed though it is, can be seen refused for
  // an operation of its own.
  config.capability_permissions = {"window:setPosition", "window:close", "window:startDragging",
                                   "event:emit"};
  // The handler returns false for a name it does not know, which the page sees as "Command Echo
  // not found"; names are case-sensitive. An exception does not escape page_message: its text
  // becomes the page's error. A handled command answers through respond and returns true.
  config.command_handler = [](App&, const std::string& name, const json& args,
                              const std::string& label, Responder respond) {
    if (name == "boom") throw std::runtime_error("exploded");
    if (name != "echo") return false;
    respond(json{{"args", args}, {"caller", label}});
    return true;
  };
  app.set_config(config);
  for (const char* label : {"main", "outsider"}) {
    WindowOptions o;
    o.label = label;
    app.add_window(o);
  }
  int closes = 0;
  // Counts close requests for the main window only; the count is checked after all the messages
  // have been sent.
  app.get_window("main")->on_event([&](const WindowEvent& e) {
    if (e.kind == WindowEventKind::CloseRequested) ++closes;
  });
  struct Case {
    const char* label;
    const char* text;
    mirvo::fw::CommandResult answer;
  };
  const Case cases[] = {
      {"main", R"({"kind":"invoke","command":"echo","args":{"a":1}})",
       json{{"args", {{"a", 1}}}, {"caller", "main"}}},
      {"outsider", R"({"kind":"invoke","command":"echo"})",
       json{{"args", json::object()}, {"caller", "outsider"}}},
      {"main", R"({"kind":"invoke","command":"Echo"})", std::unexpected("Command Echo not found")},
      {"main", R"({"kind":"invoke","command":"boom"})", std::unexpected("exploded")},
      {"main", R"({"kind":"emit","event":"page://hi","payload":[1]})", json(nullptr)},
      {"outsider", R"({"kind":"emit","event":"page://hi"})",
       std::unexpected("Permission event:emit is not granted to window \"outsider\"")},
      {"main", R"({"kind":"window","op":"setPosition","args":{"x":5,"y":-6}})", json(nullptr)},
      {"main", R"({"kind":"window","op":"hide"})",
       std::unexpected("Permission window:hide is not granted to window \"main\"")},
      {"main", R"({"kind":"window","op":"startDragging"})", json(nullptr)},
      {"main", R"({"kind":"window","op":"close"})", json(nullptr)},
      {"main", "[]", std::unexpected("Malformed bridge message: expected a JSON object")},
  };
  const std::string too_deep =
      "Malformed bridge message: lists and objects nest deeper than 1000 levels";
  // These texts are built at run time, so they are held as std::string; the const char* in Case
  // would be left pointing into a destroyed temporary.
  const std::vector<std::pair<std::string, std::string>> deep = {
      {"main", message_nested("invoke", 100000)},
      {"main", message_nested("emit", 100000)},
      {"main", message_nested("window", 100000)},
  };
  // All cases run in order against one app, and the checks after the loops read the state they
  // leave together, so adding a case that moves, emits or closes changes those totals.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // A fresh capture for each message, so an answer to one cannot be taken for the answer to the
    // next.
    mirvo::fake::ResponseCapture answers;
    app.page_message(c.label, c.text, answers.responder());
    EXPECT_EQ(answers.only(), c.answer);
  }
  // Refused before the handler, the broadcast or the window sees anything.
  for (const auto& [label, text] : deep) {
    mirvo::fake::ResponseCapture answers;
    app.page_message(label, text, answers.responder());
    EXPECT_EQ(answers.only(), mirvo::fw::CommandResult(std::unexpected(too_deep)))
        << text.substr(0, 40);
  }
  EXPECT_EQ(app.window_state("main")->position, (Position{5, -6}));
  // json{1} is the list [1], not the number 1, and so equals the payload main sent. A single entry
  // also shows that the outsider's emit and the too deeply nested one were not broadcast.
  EXPECT_EQ(app.emitted(), (std::vector<mirvo::fake::Emitted>{{"page://hi", json{1}}}));
  // The prefix picks out the operations on main that begin with s. A second set_position here
  // would mean that the too deeply nested window message had reached the window.
  EXPECT_EQ(app.log_matching("main.s"),
            (std::vector<std::string>{"main.set_position", "main.start_dragging"}));
  EXPECT_EQ(closes, 1) << "a close from the page is a close request";
}

}  // namespace
