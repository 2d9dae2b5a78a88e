/*
 * Carries out a page's window command by name with GTK calls on its window. A null window answers
 * null, is_maximized answers a bool, an unknown name answers an error naming it, and every other
 * command answers null.
 */
#include "shell/window_commands.h"

#include <gdk/gdk.h>

namespace pelk {

Result<Json> window_command(GtkWindow* window, std::string_view command) {
  if (!window) return Json(nullptr);
  if (command == "close") {
    // An unrealized window (not shown yet) gets no close request: end it directly.
    if (gtk_widget_get_realized(GTK_WIDGET(window)))
      gtk_window_close(window);
    else
      gtk_widget_destroy(GTK_WIDGET(window));
  } else if (command == "minimize") {
    gtk_window_iconify(window);
  } else if (command == "toggle_maximize" || command == "internal_toggle_maximize") {
    // Both names flip the window between its maximized and normal state.
    if (gtk_window_is_maximized(window))
      gtk_window_unmaximize(window);
    else
      gtk_window_maximize(window);
  } else if (command == "is_maximized") {
    return Json(static_cast<bool>(gtk_window_is_maximized(window)));
  } else if (command == "start_dragging") {
    GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(window));
    GdkSeat* seat = gdk_display_get_default_seat(display);
    GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
    int x = 0, y = 0;
    // With no pointer the drag starts from 0,0.
    if (pointer) gdk_device_get_position(pointer, nullptr, &x, &y);
    // Button 1 with the pointer's root position hands the move to the window manager.
    gtk_window_begin_move_drag(window, 1, x, y, GDK_CURRENT_TIME);
  } else {
    return Error("Command plugin:window|" + std::string(command) + " not found");
  }
  return Json(nullptr);
}

}  // namespace pelk
