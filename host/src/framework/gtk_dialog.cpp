// The native save dialog: shown on the main loop without a nested loop;
// the calling thread (a waiting command's own, from spawn_waiting) waits for
// the answer.
#include "framework/glib_owned.h"
#include "framework/gtk_internal.h"

namespace mirvo::fw::gtk {

namespace {

// Lives from the dialog's show to its answer, holding the dialog.
struct Pending {
  GOwned<GtkFileChooserNative> dialog;
  std::function<void(Result<std::optional<std::string>>)> answer;
};

void on_response(GtkNativeDialog* dialog, gint response, gpointer data) {
  std::unique_ptr<Pending> pending(static_cast<Pending*>(data));
  std::optional<std::string> path;
  if (response == GTK_RESPONSE_ACCEPT) {
    g_autofree gchar* name = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog));
    if (name) path = name;
  }
  pending->answer(path);
  gtk_native_dialog_destroy(dialog);
}

}  // namespace

void show_save_dialog(GtkApp& app, const SaveDialogOptions& options,
                      std::function<void(Result<std::optional<std::string>>)> answer) {
  ::GtkWindow* parent = nullptr;
  if (!options.owner.empty()) {
    if (auto owner = app.find(options.owner); owner && owner->alive()) {
      parent = GTK_WINDOW(owner->widget());
    }
  }
  GtkFileChooserNative* dialog = gtk_file_chooser_native_new(
      options.title.c_str(), parent, GTK_FILE_CHOOSER_ACTION_SAVE, nullptr, nullptr);
  GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
  gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
  if (!options.extensions.empty()) {
    GtkFileFilter* filter = gtk_file_filter_new();
    gtk_file_filter_set_name(filter, options.filter_name.c_str());
    for (const auto& ext : options.extensions) {
      gtk_file_filter_add_pattern(filter, ("*." + ext).c_str());
    }
    gtk_file_chooser_add_filter(chooser, filter);  // takes the floating ref
  }
  if (!options.suggested_name.empty()) {
    gtk_file_chooser_set_current_name(chooser, options.suggested_name.c_str());
  }
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dialog), parent != nullptr);
  auto* pending = new Pending{GOwned<GtkFileChooserNative>(dialog), std::move(answer)};
  g_signal_connect(dialog, "response", G_CALLBACK(on_response), pending);
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
}

Result<std::optional<std::string>> GtkApp::save_dialog(const SaveDialogOptions& options) {
  if (on_main_thread()) {
    // Waiting here would stop the very loop that runs the dialog.
    return fail("the save dialog must be asked for from a worker thread");
  }
  auto promise = std::make_shared<std::promise<Result<std::optional<std::string>>>>();
  auto future = promise->get_future();
  post([this, options, promise] {
    show_save_dialog(*this, options,
                     [promise](Result<std::optional<std::string>> r) { promise->set_value(r); });
  });
  return future.get();
}

}  // namespace mirvo::fw::gtk
