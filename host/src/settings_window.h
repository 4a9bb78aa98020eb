// The settings window: created on first use, brought forward afterwards.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "framework/framework.h"

namespace mirvo {

// Asynchronous command (worker thread).
fw::CommandResult open_settings_window(fw::App& app, const std::optional<std::string>& tab,
                                       const std::optional<std::string>& focus);

// Keeps the ASCII letters and digits of a tab name, in order.
std::string sanitize_settings_tab(std::string_view tab);
// Keeps ASCII letters, digits, "-" and "_" of a focus key, in order.
std::string sanitize_settings_focus(std::string_view focus);

// The page scripts, with already sanitised values.
std::string settings_startup_script(const std::string& tab, const std::string& focus);
std::string settings_reopen_script(const std::string& tab, const std::string& focus);
std::string settings_tab_script(const std::string& tab);

// The settings window's event handler: a close request hides the window.
void on_settings_window_event(fw::Window& window, const fw::WindowEvent& event);
// Applies the tab once more 420 ms after the window was created (a main-loop
// timer).
void open_settings_tab_later(fw::App& app, fw::WindowPtr window, std::string tab);

// The title of the file chooser a page's file input opens, from the MIME
// types the input accepts: the settings page's inputs are named as their
// labels name them ("导入备份", "上传形象"), any other "选择文件".
std::string file_chooser_title(const std::vector<std::string>& mime_types);

}  // namespace mirvo
