// The folder picker behind the page command pick_folder.
#pragma once

#include <gtk/gtk.h>

#include "shell/page_commands.h"

namespace pelk {

/// Opens the modal folder picker "Choose the project folder" over `parent`
/// (may be null) and answers once: the chosen folder's path, or null when the
/// commander cancels or the dialog is destroyed without an answer. The
/// dialog itself rather than a native one, whose inner dialog can end with no
/// response at all. Main loop only.
void pick_folder(GtkWindow* parent, Reply reply);

}  // namespace pelk
