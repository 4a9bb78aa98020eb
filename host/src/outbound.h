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

// Waits on the file system (a stalled network or FUSE mount can hold a
// look-up for minutes): runs on a thread of its own, never the main loop.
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
  // It has an execute bit, and its first bytes are a program (head_is_program
  // or the launcher's guess from the data), or cannot be read.
  bool program_content = false;
};

// Whether a local target of a web entry may go to the default application of
// its type. Web entries open addresses, documents and folders, never a file
// the system would run: a desktop entry, a type whose handler runs code, or
// an executable file whose content is a program. The execute bit alone says
// nothing: FAT, exFAT and NTFS drives and SMB shares give it to every file.
bool opens_as_document(const LocalFile& file);

// Whether a file beginning with these bytes is one the kernel runs itself:
// a compiled program (ELF) or a script naming its interpreter ("#!").
bool runs_natively(std::string_view head);
// runs_natively, or a desktop entry by its group header.
bool head_is_program(std::string_view head);

// Whether a desktop entry file may be started, by the rule desktop file
// managers apply: one inside an application folder (or a folder below one),
// or one marked executable. `path` is absolute with its folders resolved.
bool desktop_entry_may_start(const std::string& path, mode_t mode,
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
