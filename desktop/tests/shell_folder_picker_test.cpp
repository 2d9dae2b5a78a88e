// The folder picker in this process, on a private X server: however its
// dialog ends, the page's call is answered, once.
#include <gtk/gtk.h>

#include "shell/folder_picker.h"
#include "shell_harness.h"

namespace pelk::test {
namespace {

// The open picker dialog of this process, or null.
GtkDialog* open_picker() {
  // Scans every toplevel and keeps the last dialog carrying the picker's title; only the list is
  // freed, not the windows in it.
  GtkDialog* found = nullptr;
  GList* all = gtk_window_list_toplevels();
  for (GList* l = all; l; l = l->next) {
    const char* title = gtk_window_get_title(GTK_WINDOW(l->data));
    if (title && std::string(title) == "Choose the project folder" && GTK_IS_DIALOG(l->data))
      found = GTK_DIALOG(l->data);
  }
  g_list_free(all);
  return found;
}

// Dispatches events until none is pending, without ever blocking.
void run_pending_events() {
  while (g_main_context_iteration(nullptr, FALSE)) {
  }
}

// For each way the dialog can end, pick_folder must open its dialog without answering yet. After
// the end it must answer exactly once, with an ok null result, and leave no picker open.
TEST(ShellFolderPicker, EveryEndOfTheDialogAnswersOnce) {
  PELK_NEED_XVFB();
  Desktop d;  // its X server and bus
  // GTK in this process is pointed at the test's own display, bus, home and XDG folders before it
  // is initialised.
  for (auto [k, v] : std::map<std::string, std::string>{{"DISPLAY", d.display},
                                                        {"DBUS_SESSION_BUS_ADDRESS", d.bus_address},
                                                        {"GDK_BACKEND", "x11"},
                                                        {"NO_AT_BRIDGE", "1"},
                                                        {"GSETTINGS_BACKEND", "memory"},
                                                        {"HOME", (d.dir / "home").string()},
                                                        {"XDG_DATA_HOME", (d.dir / "xdg").string()},
                                                        {"XDG_CONFIG_HOME", (d.dir / "config").string()}})
    ::setenv(k.c_str(), v.c_str(), 1);
  ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
  struct Case {
    const char* name;
    void (*end)(GtkDialog*);
  } cases[] = {
      {"destroyed without an answer", [](GtkDialog* dialog) { gtk_widget_destroy(GTK_WIDGET(dialog)); }},
      {"cancelled", [](GtkDialog* dialog) { gtk_dialog_response(dialog, GTK_RESPONSE_CANCEL); }},
      {"closed", [](GtkDialog* dialog) { gtk_dialog_response(dialog, GTK_RESPONSE_DELETE_EVENT); }},
  };
  for (const Case& c : cases) {
    std::vector<Result<Json>> answers;
    // The callback appends each answer, so a second answer would show up as a size of 2.
    pick_folder(nullptr, [&answers](Result<Json> r) { answers.push_back(std::move(r)); });
    // Lets the dialog be created and mapped before the test looks for it.
    run_pending_events();
    GtkDialog* dialog = open_picker();
    ASSERT_NE(dialog, nullptr) << c.name;
    EXPECT_TRUE(answers.empty()) << c.name;
    c.end(dialog);
    run_pending_events();
    ASSERT_EQ(answers.size(), 1u) << c.name;
    ASSERT_TRUE(answers[0].ok()) << c.name;
    EXPECT_EQ(*answers[0], Json(nullptr)) << c.name;
    EXPECT_EQ(open_picker(), nullptr) << c.name;
  }
}

}  // namespace
}  // namespace pelk::test
