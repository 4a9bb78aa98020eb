// The host commands: their names, their argument reader and dispatch.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "framework/framework.h"

namespace mirvo {

// Reads a command's arguments from its JSON object, in order. The first
// failure is kept and every later read is skipped (returns an empty value),
// so a handler reads all its keys and then checks ok() once.
//
// Kinds: text (a string), optional text (string; absent or null: none),
// truth (true/false), optional truth, optional count (whole number
// 0..4294967295), optional number (any number), any (any value, null too;
// only an absent key is refused).
class ArgReader {
 public:
  ArgReader(const json& args, std::string_view command) : args_(args), command_(command) {}

  std::string text(std::string_view key);
  std::optional<std::string> optional_text(std::string_view key);
  bool truth(std::string_view key);
  std::optional<bool> optional_truth(std::string_view key);
  std::optional<uint32_t> optional_count(std::string_view key);
  std::optional<double> optional_number(std::string_view key);
  json any(std::string_view key);

  bool ok() const { return error_.empty(); }
  // "invalid args `key` for command `cmd`: <reason>"
  const std::string& error() const { return error_; }

 private:
  // The value under key, or nullptr (and the error set when required) when
  // the key is absent; nullptr without error once an earlier read failed.
  const json* find(std::string_view key, bool required);
  void refuse(std::string_view key, const std::string& reason);
  // A value whose JSON kind is_kind accepts; absent or null counts as none
  // when the key is optional.
  template <class T>
  std::optional<T> read(std::string_view key, bool required, bool (json::*is_kind)() const noexcept,
                        std::string_view expected);
  void wrong_kind(std::string_view key, const json& found, std::string_view expected);

  const json& args_;
  std::string command_;
  std::string error_;
};

// How the JSON reader names a value in its messages: "null", "boolean `true`",
// "integer `5`", "floating point `2.5`", "string \"x\"", "sequence", "map".
std::string describe_json_value(const json& value);

// Routes one call. Returns false (and runs nothing) when the name is not one
// of the host commands (matched exactly); otherwise answers through
// respond: sync commands before returning, async ones from an app.spawn()
// task, or from an app.spawn_waiting() task for those that wait on the
// network, the file system or the user (ai_request, ai_request_stream,
// http_get_json, open_target, save_backup, secret_get, secret_set).
bool dispatch_command(fw::App& app, const std::string& name, const json& args,
                      const std::string& window_label, fw::Responder respond);

}  // namespace mirvo
