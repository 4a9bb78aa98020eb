/*
 * Turns a named call with JSON arguments into a native action and its answer. dispatch_command
 * looks the name up in kCommands, whose row says where to run and which handler to call;
 * run_command then builds an ArgReader over the arguments and calls that handler. A handler that
 * takes arguments reads them all first and leaves the real work to after_reading, which starts it
 * only when no read has failed. The reader's error text ties these steps together: the first
 * failure fills it, and later reads then yield empty values without touching it.
 */
#include "commands.h"

#include <array>
#include <exception>
#include <limits>

#include "app.h"
#include "backup.h"
#include "main_window.h"
#include "model_gateway.h"
#include "outbound.h"
#include "pet_window.h"
#include "product_site.h"
#include "secrets.h"
#include "settings_window.h"
#include "sticky_window.h"

namespace mirvo {

// ---- argument reading -------------------------------------------------------------

std::string describe_json_value(const json& v) {
  // Strings and numbers are written by dump_json, so a string appears quoted and escaped, and
  // invalid UTF-8 in it cannot make building the error message throw.
  switch (v.type()) {
    case json::value_t::null:
      return "null";
    case json::value_t::boolean:
      return std::string("boolean `") + (v.get<bool>() ? "true" : "false") + "`";
    case json::value_t::number_integer:
    case json::value_t::number_unsigned:
      return "integer `" + dump_json(v) + "`";
    case json::value_t::number_float:
      return "floating point `" + dump_json(v) + "`";
    case json::value_t::string:
      return "string " + dump_json(v);
    case json::value_t::array:
      return "sequence";
    case json::value_t::object:
      return "map";
    // Reached for the JSON library's remaining kinds, binary and discarded values.
    default:
      return "unsupported value";
  }
}

// The fixed prefix means error_ is never empty after a refusal, whatever the reason says, and ok()
// depends on exactly that.
void ArgReader::refuse(std::string_view key, const std::string& reason) {
  // Keeps the first error: without this test a later mismatch would replace the message.
  if (!ok()) return;
  error_ = "invalid args `" + std::string(key) + "` for command `" + command_ + "`: " + reason;
}

// A 5 under a key read by text() gives the reason "invalid type: integer `5`, expected a string".
void ArgReader::wrong_kind(std::string_view key, const json& found, std::string_view expected) {
  refuse(key,
         "invalid type: " + describe_json_value(found) + ", expected " + std::string(expected));
}

// The pointer leads into the caller's JSON, not a copy, so it is valid only while that JSON lives
// unchanged.
const json* ArgReader::find(std::string_view key, bool required) {
  if (!ok()) return nullptr;
  // Arguments that are not an object count as having no keys: a required key is then refused as
  // missing and an optional one is simply absent.
  if (args_.is_object()) {
    auto it = args_.find(key);
    if (it != args_.end()) return &*it;
  }
  if (required) refuse(key, "command " + command_ + " missing required key " + std::string(key));
  return nullptr;
}

// Shared by the readers that need one kind test and one conversion. is_kind must accept only kinds
// that get<T>() can convert, because the conversion follows without a further check.
template <class T>
std::optional<T> ArgReader::read(std::string_view key, bool required,
                                 bool (json::*is_kind)() const noexcept,
                                 std::string_view expected) {
  const json* v = find(key, required);
  // Null means "not given" only for an optional key. Under a required key it goes on to the kind
  // test, so text() answers "invalid type: null, expected a string".
  if (!v || (!required && v->is_null())) return std::nullopt;
  if (!((*v).*is_kind)()) {
    wrong_kind(key, *v, expected);
    return std::nullopt;
  }
  return v->get<T>();
}

// An empty result may be a real empty string or a failed read; only ok() tells them apart. truth()
// has the same ambiguity with false.
std::string ArgReader::text(std::string_view key) {
  return read<std::string>(key, true, &json::is_string, "a string").value_or("");
}

std::optional<std::string> ArgReader::optional_text(std::string_view key) {
  return read<std::string>(key, false, &json::is_string, "a string");
}

bool ArgReader::truth(std::string_view key) {
  return read<bool>(key, true, &json::is_boolean, "a boolean").value_or(false);
}

std::optional<bool> ArgReader::optional_truth(std::string_view key) {
  return read<bool>(key, false, &json::is_boolean, "a boolean");
}

// Does not use read(), since a whole number also needs a range check and JSON integers come in two
// kinds.
std::optional<uint32_t> ArgReader::optional_count(std::string_view key) {
  const json* v = find(key, false);
  if (!v || v->is_null()) return std::nullopt;
  constexpr uint64_t kMax = std::numeric_limits<uint32_t>::max();
  // The parser stores a non-negative integer as unsigned and a negative one as signed, while a
  // value built in code may be signed and still non-negative, so both kinds are tested. 4294967295
  // is accepted; 4294967296 and -1 pass their branch without returning and reach the range refusal
  // below. 2.5 is refused as the wrong kind.
  if (v->is_number_unsigned()) {
    uint64_t n = v->get<uint64_t>();
    if (n <= kMax) return static_cast<uint32_t>(n);
  } else if (v->is_number_integer()) {
    int64_t n = v->get<int64_t>();
    if (n >= 0 && static_cast<uint64_t>(n) <= kMax) return static_cast<uint32_t>(n);
  } else {
    wrong_kind(key, *v, "u32");
    return std::nullopt;
  }
  refuse(key, "invalid value: " + describe_json_value(*v) + ", expected u32");
  return std::nullopt;
}

// Integers satisfy is_number too, so 1 is read as 1.0.
std::optional<double> ArgReader::optional_number(std::string_view key) {
  return read<double>(key, false, &json::is_number, "f64");
}

// The value is copied out. Null comes back for a stored null, for an absent key and after an
// earlier failure; only the last two leave ok() false.
json ArgReader::any(std::string_view key) {
  const json* v = find(key, true);
  return v ? *v : json(nullptr);
}

// ---- the command table ------------------------------------------------------------

namespace {

using Handler = fw::CommandResult (*)(fw::App&, ArgReader&);

// Where a command runs: on the main thread inside the dispatcher, on a worker
// of the async run time, or on a thread of its own because it waits (the
// network, a dialog, a file system that may stall) and must not hold a
// worker that window commands need.
enum class Runs { Main, Worker, Waiting };

// One row of the table. The handler is a plain function pointer, so its lambda may capture nothing
// and gets all it needs through its two parameters.
struct Command {
  std::string_view name;
  Runs runs;
  Handler handler;
};

// The order of the reads decides which error is reported: with both protocol and model missing,
// the message names protocol. After a failure the struct is only partly filled and must not be
// used before ok() is checked, which the callers leave to after_reading.
AiRequestArgs read_ai_args(ArgReader& in) {
  AiRequestArgs a;
  a.protocol = in.text("protocol");
  a.endpoint = in.text("endpoint");
  a.api_key = in.text("apiKey");
  a.model = in.text("model");
  a.messages = in.any("messages");
  a.system = in.optional_text("system");
  a.max_tokens = in.optional_count("maxTokens");
  a.temperature = in.optional_number("temperature");
  return a;
}

// Runs the command once its arguments were read, or answers the argument error.
template <class F>
fw::CommandResult after_reading(const ArgReader& in, F&& run) {
  // The only check of the reads. It has to come after the last of them, or a later bad argument
  // would go unnoticed and the command would run with an empty value.
  if (!in.ok()) return fail(in.error());
  return run();
}

// The size must equal the number of rows. A larger one would compile and leave entries with an
// empty name and a null handler, which a call with an empty name would then pick.
constexpr std::array<Command, 18> kCommands = {{
    {"quit_mirvo", Runs::Main, [](fw::App& app, ArgReader&) { return quit_mirvo(app); }},
    {"show_main_window", Runs::Worker,
     [](fw::App& app, ArgReader& in) {
       // The default also stands in when focus has the wrong kind, but after_reading then answers
       // the error and the window is not touched.
       bool focus = in.optional_truth("focus").value_or(true);
       return after_reading(in, [&] { return show_main_window(app, focus); });
     }},
    {"toggle_main_window", Runs::Worker,
     [](fw::App& app, ArgReader&) { return toggle_main_window(app); }},
    {"hide_main_to_pet", Runs::Main,
     [](fw::App& app, ArgReader&) { return hide_main_to_pet(app); }},
    {"ai_request", Runs::Waiting,
     [](fw::App& app, ArgReader& in) {
       AiRequestArgs a = read_ai_args(in);
       return after_reading(in, [&] { return ai_request(app, a); });
     }},
    {"ai_request_stream", Runs::Waiting,
     [](fw::App& app, ArgReader& in) {
       // Read before the shared arguments, so a missing requestId is reported ahead of any fault
       // in them.
       std::string id = in.text("requestId");
       AiRequestArgs a = read_ai_args(in);
       return after_reading(in, [&] { return ai_request_stream(app, id, a); });
     }},
    {"show_pet_window", Runs::Main, [](fw::App& app, ArgReader&) { return show_pet_window(app); }},
    {"hide_pet_window", Runs::Main, [](fw::App& app, ArgReader&) { return hide_pet_window(app); }},
    {"open_target", Runs::Waiting,
     [](fw::App& app, ArgReader& in) {
       std::string target = in.text("target");
       std::string kind = in.text("kind");
       return after_reading(in, [&] { return open_target(app, target, kind); });
     }},
    {"http_get_json", Runs::Waiting,
     [](fw::App&, ArgReader& in) {
       std::string url = in.text("url");
       return after_reading(in, [&] { return http_get_json(url); });
     }},
    {"open_settings_window", Runs::Worker,
     [](fw::App& app, ArgReader& in) {
       auto tab = in.optional_text("tab");
       auto focus = in.optional_text("focus");
       return after_reading(in, [&] { return open_settings_window(app, tab, focus); });
     }},
    {"save_backup", Runs::Waiting,
     [](fw::App& app, ArgReader& in) {
       std::string file_name = in.text("fileName");
       std::string contents = in.text("contents");
       auto window_label = in.optional_text("windowLabel");
       return after_reading(in,
                            [&] { return save_backup(app, file_name, contents, window_label); });
     }},
    {"show_sticky_window", Runs::Worker,
     [](fw::App& app, ArgReader& in) {
       auto collapsed = in.optional_truth("collapsed");
       return after_reading(in, [&] { return show_sticky_window(app, collapsed); });
     }},
    {"hide_sticky_window", Runs::Main,
     [](fw::App& app, ArgReader&) { return hide_sticky_window(app); }},
    {"set_sticky_collapsed", Runs::Main,
     [](fw::App& app, ArgReader& in) {
       bool collapsed = in.truth("collapsed");
       return after_reading(in, [&] { return set_sticky_collapsed(app, collapsed); });
     }},
    {"open_site_in_browser", Runs::Main,
     [](fw::App& app, ArgReader&) { return open_site_in_browser(app); }},
    // The keyring may ask the user to unlock it: a waiting call, never on the main loop.
    {"secret_get", Runs::Waiting,
     [](fw::App& app, ArgReader& in) {
       std::string name = in.text("name");
       return after_reading(in, [&] { return secret_get(app, name); });
     }},
    {"secret_set", Runs::Waiting,
     [](fw::App& app, ArgReader& in) {
       std::string name = in.text("name");
       std::string value = in.text("value");
       return after_reading(in, [&] { return secret_set(app, name, value); });
     }},
}};

// Commands never throw at the page: an escaped exception becomes its text.
fw::CommandResult run_command(const Command& command, fw::App& app, const json& args) {
  // Covers the argument reading as well as the command. On a spawned thread no caller is left to
  // catch an exception, so it must become an answer here.
  try {
    ArgReader in(args, command.name);
    return command.handler(app, in);
  } catch (const std::exception& e) {
    return fail(std::string(command.name) + ": " + e.what());
  } catch (...) {
    return fail(std::string(command.name) + ": unexpected failure");
  }
}

}  // namespace

bool dispatch_command(fw::App& app, const std::string& name, const json& args,
                      const std::string& /*window_label*/, fw::Responder respond) {
  const Command* command = nullptr;
  for (const auto& c : kCommands)
    if (c.name == name) command = &c;
  // Nothing has been answered at this point and respond is unused, so the caller still has to deal
  // with the unknown name.
  if (!command) return false;
  if (command->runs == Runs::Main) {
    // Runs on the calling thread, so a Main command reaches the main thread only if
    // dispatch_command was called there.
    respond(run_command(*command, app, args));
    return true;
  }
  // The task may outlive this call, so it owns copies of the arguments and the responder. The
  // command pointer stays valid because the table is static; app is held by reference and must
  // outlive the task.
  auto task = [command, &app, args, respond = std::move(respond)] {
    respond(run_command(*command, app, args));
  };
  if (command->runs == Runs::Waiting) {
    app.spawn_waiting(std::move(task));
  } else {
    app.spawn(std::move(task));
  }
  return true;
}

}  // namespace mirvo
