// Native dialogs: GtkFileChooserNative (the desktop portal's chooser where there is one) for
// files, a GtkMessageDialog for messages and for the page's script dialogs (alert, confirm,
// prompt). All are shown without a nested loop; the answer comes from the "response" signal.
#include <memory>
#include <utility>

#include "host/gtk/gtk_internal.h"
#include "platform/program_files.h"

namespace kv::host::gtk {
namespace {

using OpenDone = std::function<void(Result<std::optional<std::vector<std::string>>>)>;
using SaveDone = std::function<void(Result<std::optional<std::string>>)>;

// open sets open_done and save sets save_done; on_file_response calls whichever is set to pick the
// shape of the answer.
struct FileRequest {
  GtkFileChooserNative* chooser = nullptr;
  OpenDone open_done;
  SaveDone save_done;
};

std::vector<std::string> chosen_paths(GtkFileChooser* chooser) {
  std::vector<std::string> paths;
  // Files with no local path are skipped; the list and the reference of each file are freed.
  GSList* files = gtk_file_chooser_get_files(chooser);
  for (GSList* node = files; node != nullptr; node = node->next) {
    auto* file = static_cast<GFile*>(node->data);
    if (gchar* path = g_file_get_path(file)) {
      paths.emplace_back(path);
      g_free(path);
    }
  }
  g_slist_free_full(files, g_object_unref);
  return paths;
}

void on_file_response(GtkNativeDialog* dialog, gint response, gpointer data) {
  // Takes back ownership of the request released in show_chooser, so it is freed when this handler
  // returns.
  std::unique_ptr<FileRequest> request(static_cast<FileRequest*>(data));
  std::optional<std::vector<std::string>> paths;
  // Any other response, such as cancel or closing the dialog, leaves paths empty, and the callback
  // gets no choice instead of an error.
  if (response == GTK_RESPONSE_ACCEPT) paths = chosen_paths(GTK_FILE_CHOOSER(dialog));
  if (request->open_done) {
    request->open_done(std::move(paths));
  } else if (request->save_done) {
    std::optional<std::string> path;
    // Save takes the first path; an accepted answer with no local path becomes no choice.
    if (paths && !paths->empty()) path = paths->front();
    request->save_done(std::move(path));
  }
  // Drops the reference taken by gtk_file_chooser_native_new.
  g_object_unref(request->chooser);
}

gboolean is_program(const GtkFileFilterInfo* info, gpointer) {
  // A file passes the custom rule only when it has a filename and the platform calls it a program.
  return info->filename != nullptr && platform::is_program_file(info->filename) ? TRUE : FALSE;
}

// Programs have no extension here: the in-process chooser asks the platform about each file;
// a desktop portal, which cannot run that test, gets the executables' content types.
void add_program_rules(GtkFileFilter* filter) {
  gtk_file_filter_add_custom(filter, GTK_FILE_FILTER_FILENAME, &is_program, nullptr, nullptr);
  gtk_file_filter_add_mime_type(filter, "application/x-executable");
  gtk_file_filter_add_mime_type(filter, "application/x-pie-executable");
}

GtkFileChooserNative* make_chooser(GtkBackend& backend, const FileDialogOptions& options,
                                   GtkFileChooserAction action) {
  // The first window parents the chooser; with no window it is shown without a parent.
  auto parent = backend.first_window();
  const bool saving = action == GTK_FILE_CHOOSER_ACTION_SAVE;
  GtkFileChooserNative* chooser = gtk_file_chooser_native_new(
      options.title.empty() ? nullptr : options.title.c_str(),
      parent ? parent->gtk_window() : nullptr, action,
      // The buttons speak the page's language, whatever the system's is.
      saving ? "_Сохранить" : "_Открыть", "_Отмена");
  GtkFileChooser* files = GTK_FILE_CHOOSER(chooser);
  // Multiple selection applies only to opening; a save chooser always picks one file.
  gtk_file_chooser_set_select_multiple(files, options.multiple && !saving ? TRUE : FALSE);
  if (saving) gtk_file_chooser_set_do_overwrite_confirmation(files, TRUE);
  for (const FileFilter& filter : options.filters) {
    GtkFileFilter* gtk_filter = gtk_file_filter_new();
    gtk_file_filter_set_name(gtk_filter, filter.name.c_str());
    if (filter.programs) {
      add_program_rules(gtk_filter);
    } else {
      for (const std::string& extension : filter.extensions) {
        // Extensions are given without the dot: png becomes the pattern *.png.
        gtk_file_filter_add_pattern(gtk_filter, ("*." + extension).c_str());
      }
    }
    gtk_file_chooser_add_filter(files, gtk_filter);  // takes the reference
  }
  if (options.default_path) {
    const std::filesystem::path path(*options.default_path);
    std::error_code error;
    // A failed check counts as not a folder. A folder becomes the current folder; when saving,
    // /tmp/a.txt gives folder /tmp and name a.txt; when opening, the file is selected.
    if (std::filesystem::is_directory(path, error)) {
      gtk_file_chooser_set_current_folder(files, path.c_str());
    } else if (saving) {
      if (path.has_parent_path()) {
        gtk_file_chooser_set_current_folder(files, path.parent_path().c_str());
      }
      gtk_file_chooser_set_current_name(files, path.filename().c_str());
    } else {
      gtk_file_chooser_set_filename(files, path.c_str());
    }
  }
  return chooser;
}

void show_chooser(GtkFileChooserNative* chooser, std::unique_ptr<FileRequest> request) {
  request->chooser = chooser;
  // The request's ownership passes to the signal's data and is taken back in on_file_response.
  connect(chooser, "response", &on_file_response, request.release());
  // Modal, so the parent window takes no input while the chooser is open.
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(chooser), TRUE);
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(chooser));
}

struct MessageRequest {
  std::function<void(Result<bool>)> done;
};

void on_message_response(GtkDialog* dialog, gint, gpointer data) {
  std::unique_ptr<MessageRequest> request(static_cast<MessageRequest*>(data));
  // The dialog is destroyed before done runs; every response, closing the dialog included, reports
  // true.
  gtk_widget_destroy(GTK_WIDGET(dialog));
  request->done(true);
}

// A script dialog of the page, answered once the user has decided. The web view waits for
// webkit_script_dialog_close; the page's script stays blocked until then.
struct ScriptDialogRequest {
  WebKitScriptDialog* script = nullptr;
  GtkWidget* entry = nullptr;  // prompt only
};

void on_script_dialog_response(GtkDialog* dialog, gint response, gpointer data) {
  std::unique_ptr<ScriptDialogRequest> request(static_cast<ScriptDialogRequest*>(data));
  // Only OK counts as accepted; Cancel or closing the dialog leaves a confirm false.
  const bool accepted = response == GTK_RESPONSE_OK;
  switch (webkit_script_dialog_get_dialog_type(request->script)) {
    case WEBKIT_SCRIPT_DIALOG_CONFIRM:
    case WEBKIT_SCRIPT_DIALOG_BEFORE_UNLOAD_CONFIRM:
      webkit_script_dialog_confirm_set_confirmed(request->script, accepted ? TRUE : FALSE);
      break;
    case WEBKIT_SCRIPT_DIALOG_PROMPT:
      // Without a text the prompt answers null, as cancelling does.
      if (accepted) {
        webkit_script_dialog_prompt_set_text(request->script,
                                             gtk_entry_get_text(GTK_ENTRY(request->entry)));
      }
      break;
    case WEBKIT_SCRIPT_DIALOG_ALERT:
      break;
  }
  // Closing lets the page's script continue; then the reference taken in show_script_dialog is
  // dropped.
  webkit_script_dialog_close(request->script);
  webkit_script_dialog_unref(request->script);
  gtk_widget_destroy(GTK_WIDGET(dialog));
}

}  // namespace

gboolean show_script_dialog(WebKitWebView* view, WebKitScriptDialog* script, gpointer) {
  // Under WebDriver the automation session answers the dialogs itself.
  if (webkit_web_view_is_controlled_by_automation(view) != FALSE) return FALSE;
  // The view's toplevel becomes the parent only when it is a real toplevel; a view outside a
  // window gets none and an empty title.
  GtkWidget* toplevel = gtk_widget_get_toplevel(GTK_WIDGET(view));
  GtkWindow* parent = gtk_widget_is_toplevel(toplevel) ? GTK_WINDOW(toplevel) : nullptr;
  const WebKitScriptDialogType type = webkit_script_dialog_get_dialog_type(script);
  // Confirm, before-unload and prompt get Cancel and OK; an alert gets only OK.
  const bool question = type != WEBKIT_SCRIPT_DIALOG_ALERT;
  GtkWidget* dialog = gtk_message_dialog_new(
      parent, static_cast<GtkDialogFlags>(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT),
      question ? GTK_MESSAGE_QUESTION : GTK_MESSAGE_INFO, GTK_BUTTONS_NONE, "%s",
      webkit_script_dialog_get_message(script));
  // The program's own name, not the page's address that the web view would show.
  const gchar* title = parent != nullptr ? gtk_window_get_title(parent) : nullptr;
  gtk_window_set_title(GTK_WINDOW(dialog), title != nullptr ? title : "");
  if (question) gtk_dialog_add_button(GTK_DIALOG(dialog), kCancelLabel, GTK_RESPONSE_CANCEL);
  gtk_dialog_add_button(GTK_DIALOG(dialog), kOkLabel, GTK_RESPONSE_OK);
  // OK is the default, so Enter in the prompt's entry, which activates the default, accepts.
  gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_OK);

  auto request = std::make_unique<ScriptDialogRequest>();
  // The reference keeps the script dialog alive after this handler returns until
  // on_script_dialog_response releases it.
  request->script = webkit_script_dialog_ref(script);
  if (type == WEBKIT_SCRIPT_DIALOG_PROMPT) {
    request->entry = gtk_entry_new();
    gtk_entry_set_text(GTK_ENTRY(request->entry),
                       webkit_script_dialog_prompt_get_default_text(script));
    gtk_entry_set_activates_default(GTK_ENTRY(request->entry), TRUE);
    GtkWidget* area = gtk_message_dialog_get_message_area(GTK_MESSAGE_DIALOG(dialog));
    gtk_container_add(GTK_CONTAINER(area), request->entry);
    gtk_widget_show(request->entry);
  }
  connect(dialog, "response", &on_script_dialog_response, request.release());
  gtk_widget_show(dialog);
  // TRUE tells the web view the dialog is handled, so it shows none of its own.
  return TRUE;
}

void GtkDialogs::open(const FileDialogOptions& options, OpenDone done) {
  // A directory request opens a folder chooser, otherwise a file chooser.
  auto chooser = make_chooser(
      backend_, options,
      options.directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER : GTK_FILE_CHOOSER_ACTION_OPEN);
  auto request = std::make_unique<FileRequest>();
  request->open_done = std::move(done);
  show_chooser(chooser, std::move(request));
}

void GtkDialogs::save(const FileDialogOptions& options, SaveDone done) {
  auto chooser = make_chooser(backend_, options, GTK_FILE_CHOOSER_ACTION_SAVE);
  auto request = std::make_unique<FileRequest>();
  request->save_done = std::move(done);
  show_chooser(chooser, std::move(request));
}

void GtkDialogs::message(const MessageDialogOptions& options,
                         std::function<void(Result<bool>)> done) {
  GtkMessageType type = GTK_MESSAGE_INFO;
  // Any kind other than "warning" or "error", an empty one included, shows as information.
  if (options.kind == "warning") type = GTK_MESSAGE_WARNING;
  if (options.kind == "error") type = GTK_MESSAGE_ERROR;
  auto parent = backend_.first_window();
  GtkWidget* dialog = gtk_message_dialog_new(
      parent ? parent->gtk_window() : nullptr,
      static_cast<GtkDialogFlags>(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT), type,
      GTK_BUTTONS_OK, "%s", options.message.c_str());
  if (!options.title.empty()) gtk_window_set_title(GTK_WINDOW(dialog), options.title.c_str());
  // The request is handed to the response handler, which frees it.
  connect(dialog, "response", &on_message_response, new MessageRequest{std::move(done)});
  gtk_widget_show(dialog);
}

}  // namespace kv::host::gtk
