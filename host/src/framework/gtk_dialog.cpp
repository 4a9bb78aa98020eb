// The program's own dialogs, all shown on the main loop without a nested
// loop:
// - the native save dialog; the calling thread (a waiting command's own,
//   from spawn_waiting) waits for the answer;
// - a page's alert, confirm and prompt, as a message dialog over the page's
//   window in place of the one WebKit draws inside the view;
// - the file chooser a page's file input opens, titled in the program's
//   words in place of WebKit's "Select File".
#include <cstdlib>
#include <string_view>
#include <vector>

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

// Where a save dialog opens: the person's documents folder, as the desktop
// names it (user-dirs.dirs), else the home folder.
std::string start_folder() {
  const gchar* documents = g_get_user_special_dir(G_USER_DIRECTORY_DOCUMENTS);
  if (documents && g_file_test(documents, G_FILE_TEST_IS_DIR)) return documents;
  return g_get_home_dir();
}

// ---- A page's file chooser ----------------------------------------------------------

// Lives from the chooser's show to its answer, holding the chooser and
// WebKit's request.
struct PendingChooser {
  GOwned<GtkFileChooserNative> dialog;
  GOwned<WebKitFileChooserRequest> request;
  ::GtkWindow* parent = nullptr;  // borrowed; watched until the answer
};

// The one place the page gets its answer: the chooser's own response, or
// its owner hidden or destroyed while it is up. Null or no files: cancelled.
void answer_chooser(PendingChooser* raw, GSList* files) {
  std::unique_ptr<PendingChooser> pending(raw);
  if (pending->parent) g_signal_handlers_disconnect_by_data(pending->parent, raw);
  g_signal_handlers_disconnect_by_data(pending->dialog.get(), raw);
  if (files) {
    std::vector<const gchar*> names;
    for (GSList* file = files; file; file = file->next)
      names.push_back(static_cast<const gchar*>(file->data));
    names.push_back(nullptr);
    webkit_file_chooser_request_select_files(pending->request.get(), names.data());
  } else {
    webkit_file_chooser_request_cancel(pending->request.get());
  }
  gtk_native_dialog_destroy(GTK_NATIVE_DIALOG(pending->dialog.get()));
}

void on_chooser_response(GtkNativeDialog* dialog, gint response, gpointer data) {
  GSList* files = nullptr;
  if (response == GTK_RESPONSE_ACCEPT)
    files = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(dialog));
  answer_chooser(static_cast<PendingChooser*>(data), files);
  g_slist_free_full(files, g_free);
}

// The window under the chooser hidden (from the tray, say) or destroyed: the
// chooser goes with it, and the page hears that nothing was chosen.
void on_chooser_owner_gone(GtkWidget*, gpointer data) {
  auto* pending = static_cast<PendingChooser*>(data);
  gtk_native_dialog_hide(GTK_NATIVE_DIALOG(pending->dialog.get()));  // no response follows
  answer_chooser(pending, nullptr);
}

// ---- A page's alert, confirm and prompt -------------------------------------------

const char* const kDialogTitle = "棠屿";
const char* const kCancelLabel = "取消";
const char* const kConfirmLabel = "确定";
constexpr int kDialogWidth = 320;

// Lives from the dialog's show to its end, holding WebKit's dialog and the
// view it came from (WebKit's answer reaches into the view, so the view
// stays until the answer is given).
struct PendingScript {
  WebKitScriptDialog* script = nullptr;
  GOwned<WebKitWebView> view;
  GtkWidget* entry = nullptr;     // prompt only
  ::GtkWindow* parent = nullptr;  // borrowed; the dialog goes with it
  bool accepted = false;
  std::string text;
};

void on_script_response(GtkDialog* dialog, gint response, gpointer data) {
  auto* pending = static_cast<PendingScript*>(data);
  pending->accepted = response == GTK_RESPONSE_OK;
  if (pending->accepted && pending->entry) {
    pending->text = gtk_entry_get_text(GTK_ENTRY(pending->entry));
  }
  gtk_widget_destroy(GTK_WIDGET(dialog));
}

// The one place the page gets its answer: a button, Escape, the window
// manager's close, the owner window hidden or destroyed all end here once.
void on_script_destroy(GtkWidget* widget, gpointer data) {
  std::unique_ptr<PendingScript> pending(static_cast<PendingScript*>(data));
  if (pending->parent) g_signal_handlers_disconnect_by_data(pending->parent, widget);
  WebKitScriptDialog* script = pending->script;
  switch (webkit_script_dialog_get_dialog_type(script)) {
    case WEBKIT_SCRIPT_DIALOG_CONFIRM:
    case WEBKIT_SCRIPT_DIALOG_BEFORE_UNLOAD_CONFIRM:
      webkit_script_dialog_confirm_set_confirmed(script, pending->accepted);
      break;
    case WEBKIT_SCRIPT_DIALOG_PROMPT:
      // Left unset, the page's prompt() answers null: cancelled.
      if (pending->accepted) webkit_script_dialog_prompt_set_text(script, pending->text.c_str());
      break;
    case WEBKIT_SCRIPT_DIALOG_ALERT:
      break;
  }
  webkit_script_dialog_close(script);
  webkit_script_dialog_unref(script);
}

}  // namespace

bool host_script_dialogs(bool automation) {
  if (!automation) return true;
  // WebDriver's alert commands answer only the dialog WebKit draws itself;
  // under automation that one stays unless the run asks for ours.
  static const bool wanted = [] {
    const char* choice = std::getenv("MIRVO_SCRIPT_DIALOGS");
    return choice && std::string_view(choice) == "host";
  }();
  return wanted;
}

bool show_script_dialog(::GtkWindow* parent, WebKitWebView* view, WebKitScriptDialog* script) {
  WebKitScriptDialogType type = webkit_script_dialog_get_dialog_type(script);
  if (type == WEBKIT_SCRIPT_DIALOG_BEFORE_UNLOAD_CONFIRM) {
    // Our pages keep nothing that a reload or a close would lose unasked;
    // a leftover handler never holds a window's navigation.
    webkit_script_dialog_confirm_set_confirmed(script, TRUE);
    return true;
  }
  const gchar* message = webkit_script_dialog_get_message(script);
  GtkWidget* widget = gtk_message_dialog_new(
      parent, static_cast<GtkDialogFlags>(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT),
      type == WEBKIT_SCRIPT_DIALOG_ALERT ? GTK_MESSAGE_INFO : GTK_MESSAGE_QUESTION,
      GTK_BUTTONS_NONE, "%s", message ? message : "");  // the page's text, never markup
  GtkDialog* dialog = GTK_DIALOG(widget);
  gtk_window_set_title(GTK_WINDOW(widget), kDialogTitle);
  gtk_window_set_skip_taskbar_hint(GTK_WINDOW(widget), TRUE);
  // A short question alone makes a dialog narrower than its title bar's
  // buttons and title want; a longer one wraps within GTK's own limit.
  gtk_widget_set_size_request(widget, kDialogWidth, -1);
  gtk_window_set_resizable(GTK_WINDOW(widget), FALSE);
  gtk_window_set_position(GTK_WINDOW(widget),
                          parent ? GTK_WIN_POS_CENTER_ON_PARENT : GTK_WIN_POS_CENTER);
  if (type != WEBKIT_SCRIPT_DIALOG_ALERT)
    gtk_dialog_add_button(dialog, kCancelLabel, GTK_RESPONSE_CANCEL);
  gtk_dialog_add_button(dialog, kConfirmLabel, GTK_RESPONSE_OK);
  gtk_dialog_set_default_response(dialog, GTK_RESPONSE_OK);

  auto* pending = new PendingScript;
  pending->script = webkit_script_dialog_ref(script);
  pending->view = GOwned<WebKitWebView>(WEBKIT_WEB_VIEW(g_object_ref(view)));
  if (type == WEBKIT_SCRIPT_DIALOG_PROMPT) {
    pending->entry = gtk_entry_new();
    const gchar* initial = webkit_script_dialog_prompt_get_default_text(script);
    gtk_entry_set_text(GTK_ENTRY(pending->entry), initial ? initial : "");
    gtk_entry_set_activates_default(GTK_ENTRY(pending->entry), TRUE);
    gtk_box_pack_end(GTK_BOX(gtk_message_dialog_get_message_area(GTK_MESSAGE_DIALOG(widget))),
                     pending->entry, FALSE, FALSE, 0);
    gtk_widget_show(pending->entry);
  }
  if (parent) {
    // The owner hidden under the dialog (from the tray, say): the question
    // is no longer on screen, so it counts as cancelled. Its destruction
    // takes the dialog along (GTK_DIALOG_DESTROY_WITH_PARENT).
    pending->parent = parent;
    g_signal_connect_swapped(parent, "hide", G_CALLBACK(gtk_widget_destroy), widget);
  }
  g_signal_connect(widget, "response", G_CALLBACK(on_script_response), pending);
  g_signal_connect(widget, "destroy", G_CALLBACK(on_script_destroy), pending);
  gtk_window_present(GTK_WINDOW(widget));
  return true;
}

bool show_file_chooser(
    ::GtkWindow* parent, WebKitFileChooserRequest* request,
    const std::function<std::string(const std::vector<std::string>&)>& title_for_types) {
  std::vector<std::string> types;
  if (const gchar* const* list = webkit_file_chooser_request_get_mime_types(request))
    for (; *list; ++list) types.emplace_back(*list);
  const std::string title = title_for_types(types);
  GtkFileChooserNative* dialog = gtk_file_chooser_native_new(
      title.c_str(), parent, GTK_FILE_CHOOSER_ACTION_OPEN, nullptr, nullptr);
  GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
  gtk_file_chooser_set_select_multiple(chooser,
                                       webkit_file_chooser_request_get_select_multiple(request));
  // The input's own types, as WebKit's chooser shows them: the current
  // filter, with no list of filters to pick another from.
  if (GtkFileFilter* filter = webkit_file_chooser_request_get_mime_types_filter(request))
    gtk_file_chooser_set_filter(chooser, filter);
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dialog), parent != nullptr);
  auto* pending = new PendingChooser{
      GOwned<GtkFileChooserNative>(dialog),
      GOwned<WebKitFileChooserRequest>(WEBKIT_FILE_CHOOSER_REQUEST(g_object_ref(request))), parent};
  if (parent) {
    g_signal_connect(parent, "hide", G_CALLBACK(on_chooser_owner_gone), pending);
    g_signal_connect(parent, "destroy", G_CALLBACK(on_chooser_owner_gone), pending);
  }
  g_signal_connect(dialog, "response", G_CALLBACK(on_chooser_response), pending);
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
  return true;
}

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
  // Left alone, GTK's save dialog starts in the program's working folder,
  // wherever the program was started from.
  gtk_file_chooser_set_current_folder(chooser, start_folder().c_str());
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
