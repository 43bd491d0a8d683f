// Native dialogs: GtkFileChooserNative (the desktop portal's chooser where there is one) for
// files, a GtkMessageDialog for messages. Both are shown without a nested loop; the answer comes
// from the "response" signal.
#include <memory>
#include <utility>

#include "host/gtk/gtk_internal.h"

namespace kv::host::gtk {
namespace {

using OpenDone = std::function<void(Result<std::optional<std::vector<std::string>>>)>;
using SaveDone = std::function<void(Result<std::optional<std::string>>)>;

struct FileRequest {
  GtkFileChooserNative* chooser = nullptr;
  OpenDone open_done;
  SaveDone save_done;
};

std::vector<std::string> chosen_paths(GtkFileChooser* chooser) {
  std::vector<std::string> paths;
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
  std::unique_ptr<FileRequest> request(static_cast<FileRequest*>(data));
  std::optional<std::vector<std::string>> paths;
  if (response == GTK_RESPONSE_ACCEPT) paths = chosen_paths(GTK_FILE_CHOOSER(dialog));
  if (request->open_done) {
    request->open_done(std::move(paths));
  } else if (request->save_done) {
    std::optional<std::string> path;
    if (paths && !paths->empty()) path = paths->front();
    request->save_done(std::move(path));
  }
  g_object_unref(request->chooser);
}

GtkFileChooserNative* make_chooser(GtkBackend& backend, const FileDialogOptions& options,
                                   GtkFileChooserAction action) {
  auto parent = backend.first_window();
  const bool saving = action == GTK_FILE_CHOOSER_ACTION_SAVE;
  GtkFileChooserNative* chooser = gtk_file_chooser_native_new(
      options.title.empty() ? nullptr : options.title.c_str(),
      parent ? parent->gtk_window() : nullptr, action, saving ? "_Save" : "_Open", "_Cancel");
  GtkFileChooser* files = GTK_FILE_CHOOSER(chooser);
  gtk_file_chooser_set_select_multiple(files, options.multiple && !saving ? TRUE : FALSE);
  if (saving) gtk_file_chooser_set_do_overwrite_confirmation(files, TRUE);
  for (const FileFilter& filter : options.filters) {
    GtkFileFilter* gtk_filter = gtk_file_filter_new();
    gtk_file_filter_set_name(gtk_filter, filter.name.c_str());
    for (const std::string& extension : filter.extensions) {
      gtk_file_filter_add_pattern(gtk_filter, ("*." + extension).c_str());
    }
    gtk_file_chooser_add_filter(files, gtk_filter);  // takes the reference
  }
  if (options.default_path) {
    const std::filesystem::path path(*options.default_path);
    std::error_code error;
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
  connect(chooser, "response", &on_file_response, request.release());
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(chooser), TRUE);
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(chooser));
}

struct MessageRequest {
  std::function<void(Result<bool>)> done;
};

void on_message_response(GtkDialog* dialog, gint, gpointer data) {
  std::unique_ptr<MessageRequest> request(static_cast<MessageRequest*>(data));
  gtk_widget_destroy(GTK_WIDGET(dialog));
  request->done(true);
}

}  // namespace

void GtkDialogs::open(const FileDialogOptions& options, OpenDone done) {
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
  if (options.kind == "warning") type = GTK_MESSAGE_WARNING;
  if (options.kind == "error") type = GTK_MESSAGE_ERROR;
  auto parent = backend_.first_window();
  GtkWidget* dialog = gtk_message_dialog_new(
      parent ? parent->gtk_window() : nullptr,
      static_cast<GtkDialogFlags>(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT), type,
      GTK_BUTTONS_OK, "%s", options.message.c_str());
  if (!options.title.empty()) gtk_window_set_title(GTK_WINDOW(dialog), options.title.c_str());
  connect(dialog, "response", &on_message_response, new MessageRequest{std::move(done)});
  gtk_widget_show(dialog);
}

}  // namespace kv::host::gtk
