// Opening targets (programs, sites, paths) and fetching JSON documents.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "framework/framework.h"

namespace mirvo {

// Synchronous command: runs on the main thread.
fw::CommandResult open_target(fw::App& app, const std::string& target, const std::string& kind);
// Asynchronous command: runs on a thread of its own and blocks until done.
fw::CommandResult http_get_json(const std::string& url);

// The cleaned form of an open_target target: blanks, then double quotes, then
// blanks again removed from both ends.
std::string clean_target(std::string_view target);

// What is known of a local target before it is handed on.
struct LocalFile {
  bool exists = false;
  bool regular = false;
  mode_t mode = 0;             // permission bits
  bool desktop_entry = false;  // its name, or the name of the file it links to, ends in ".desktop"
  bool program_type = false;   // the desktop would run a program to open it
};

// Whether a local target of a web entry may go to the default application of
// its type. Web entries open addresses, documents and folders, never a file
// the system would execute: one with an execute bit, a desktop entry, or a
// type whose handler runs code.
bool opens_as_document(const LocalFile& file);

// Whether a desktop entry file may be started, by the rule desktop file
// managers apply: one inside an application folder (or a folder below one),
// or one marked executable. `real_path` has every link resolved.
bool desktop_entry_may_start(const std::string& real_path, mode_t mode,
                             const std::vector<std::string>& application_dirs);

// The folders whose desktop entries the system itself offers, from the XDG
// variables (null: unset): $XDG_DATA_HOME/applications (default
// ~/.local/share) and applications/ in each of $XDG_DATA_DIRS (default
// /usr/local/share:/usr/share). Relative entries are ignored, as the XDG rules ask.
std::vector<std::string> application_dirs(const char* data_home, const char* data_dirs,
                                          const char* home);

// The whole exchange of one http_get_json call.
inline constexpr std::chrono::seconds kHttpGetJsonTimeout{20};
// The largest answer http_get_json takes. The weather and location answers
// it serves are under 2 KB; a large document costs far more to parse and to
// hand to the page than its transfer (60 MiB of nested lists took 6 s and
// 1.2 GB), so a longer answer is refused before any of it is parsed.
inline constexpr std::size_t kHttpGetJsonMaxBytes = std::size_t{256} << 10;
inline constexpr std::string_view kHttpGetJsonTooLarge = "返回内容太大";

}  // namespace mirvo
