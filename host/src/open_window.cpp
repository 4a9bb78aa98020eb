/*
 * Looks the label up, creates the window on a miss, and looks again before reporting failure.
 */
#include "open_window.h"

#include <string>

namespace mirvo {

Result<OpenedWindow> open_window(fw::App& app, const fw::WindowOptions& options,
                                 std::string_view failure) {
  if (fw::WindowPtr existing = app.get_window(options.label)) return OpenedWindow{existing, false};
  Result<fw::WindowPtr> created = app.create_window(options);
  if (created) return OpenedWindow{*created, true};
  // This second lookup must follow the failed creation, since the first ran before the other
  // thread's window existed.
  if (fw::WindowPtr winner = app.get_window(options.label)) return OpenedWindow{winner, false};
  return fail(std::string(failure) + created.error());
}

}  // namespace mirvo
