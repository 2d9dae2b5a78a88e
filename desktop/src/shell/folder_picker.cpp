/*
 * Runs the GTK folder chooser for the page command pick_folder and turns however it ends into a
 * single reply. A FolderPick on the heap holds the reply and is shared by two handlers: the
 * response handler answers with the path or null and destroys the dialog, and the destroy handler
 * answers null and then frees the FolderPick.
 */
#include "shell/folder_picker.h"

#include <memory>

namespace pelk {
namespace {

// The page's pending pick_folder call; answered once, whatever ends the dialog.
struct FolderPick {
  Reply reply;
  bool answered = false;
  // Destroying the dialog after a response runs the destroy handler, which calls this again; the
  // flag makes that second call do nothing, so the reply is called once.
  void answer(Json value) {
    if (answered) return;
    answered = true;
    reply(std::move(value));
  }
};

// The chosen folder's path: local files and file:// choices have one; other places count as none.
Json chosen_folder(GtkFileChooser* chooser) {
  Json result = nullptr;
  GFile* file = gtk_file_chooser_get_file(chooser);
  if (!file) return result;
  // g_file_get_path gives null for a place with no local path, and the result then stays null.
  if (char* path = g_file_get_path(file)) {
    char* shown = g_filename_display_name(path);
    result = std::string(shown);
    g_free(shown);
    g_free(path);
  }
  g_object_unref(file);
  return result;
}

}  // namespace

void pick_folder(GtkWindow* parent, Reply reply) {
  GtkWidget* dialog = gtk_file_chooser_dialog_new("Choose the project folder", parent,
                                                  GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, "_Cancel",
                                                  GTK_RESPONSE_CANCEL, "_Select", GTK_RESPONSE_ACCEPT, nullptr);
  gtk_window_set_modal(GTK_WINDOW(dialog), TRUE);
  // The destroy handler deletes this through its unique_ptr; nothing else frees it.
  auto* pick = new FolderPick{std::move(reply)};
  g_signal_connect(dialog, "response", G_CALLBACK(+[](GtkDialog* d, gint response, gpointer data) {
                     auto* p = static_cast<FolderPick*>(data);
                     p->answer(response == GTK_RESPONSE_ACCEPT ? chosen_folder(GTK_FILE_CHOOSER(d)) : Json(nullptr));
                     gtk_widget_destroy(GTK_WIDGET(d));
                   }),
                   pick);
  g_signal_connect(dialog, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer data) {
                     std::unique_ptr<FolderPick> p(static_cast<FolderPick*>(data));
                     p->answer(nullptr);
                   }),
                   pick);
  gtk_widget_show(dialog);
}

}  // namespace pelk
