// Opening addresses, files, programs and desktop entries through GIO, never
// through a shell. With MIRVO_TEST_LAUNCH_LOG set, every launch is appended
// to that file as one JSON line instead of happening (for end-to-end tests).
#include <gio/gdesktopappinfo.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "framework/bridge_protocol.h"
#include "framework/gtk_internal.h"

namespace mirvo::fw::gtk {

namespace {

Status from_error(GError* error, const std::string& fallback) {
  std::string text = error && error->message ? error->message : fallback;
  if (error) g_error_free(error);
  return fail(std::move(text));
}

class GioLauncher final : public Launcher {
 public:
  GioLauncher() {
    if (const char* log = std::getenv("MIRVO_TEST_LAUNCH_LOG"); log && *log) log_path_ = log;
  }

  Status open_uri(const std::string& uri) override {
    if (log_path_) return record("open_uri", uri);
    GError* error = nullptr;
    if (!g_app_info_launch_default_for_uri(uri.c_str(), nullptr, &error)) {
      return from_error(error, "no application opens " + uri);
    }
    return {};
  }

  Status open_path(const std::string& path) override {
    if (log_path_) return record("open_path", path);
    GFile* file = g_file_new_for_path(path.c_str());
    gchar* uri = g_file_get_uri(file);
    g_object_unref(file);
    GError* error = nullptr;
    gboolean ok = g_app_info_launch_default_for_uri(uri, nullptr, &error);
    g_free(uri);
    if (!ok) return from_error(error, "no application opens " + path);
    return {};
  }

  Status spawn_program(const std::string& path) override {
    if (log_path_) return record("spawn_program", path);
    if (path.empty()) return fail("no program given");
    // Without G_SPAWN_DO_NOT_REAP_CHILD GLib forks twice: the program is
    // detached from us and never becomes a zombie.
    gchar* argv[] = {const_cast<gchar*>(path.c_str()), nullptr};
    GError* error = nullptr;
    if (!g_spawn_async(nullptr, argv, nullptr, G_SPAWN_STDIN_FROM_DEV_NULL, nullptr, nullptr,
                       nullptr, &error)) {
      return from_error(error, "cannot start " + path);
    }
    return {};
  }

  Status launch_desktop_file(const std::string& path) override {
    if (log_path_) return record("launch_desktop_file", path);
    GDesktopAppInfo* info = g_desktop_app_info_new_from_filename(path.c_str());
    if (!info) return fail("not a usable desktop entry: " + path);
    GError* error = nullptr;
    gboolean ok = g_app_info_launch(G_APP_INFO(info), nullptr, nullptr, &error);
    g_object_unref(info);
    if (!ok) return from_error(error, "cannot launch " + path);
    return {};
  }

 private:
  Status record(const char* op, const std::string& target) {
    std::lock_guard lock(mutex_);
    std::FILE* f = std::fopen(log_path_->c_str(), "a");
    if (!f) return fail("cannot write the launch log " + *log_path_);
    std::string line = bridge::launch_log_line(op, target);
    bool ok = std::fwrite(line.data(), 1, line.size(), f) == line.size();
    ok = std::fclose(f) == 0 && ok;
    if (!ok) return fail("cannot write the launch log " + *log_path_);
    return {};
  }

  std::optional<std::string> log_path_;
  std::mutex mutex_;
};

}  // namespace

std::unique_ptr<Launcher> make_launcher() { return std::make_unique<GioLauncher>(); }

}  // namespace mirvo::fw::gtk
