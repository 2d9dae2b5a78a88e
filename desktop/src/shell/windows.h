// The two windows: the splash and the main window, their reveal, and bringing
// the main window forward. Every function here may be called from any thread;
// the window work itself runs on the main loop.
#pragma once

#include "base/result.h"
#include "shell/shell.h"

namespace pelk {

/// Creates window `splash` (when it can) and window `main` on the boot page.
/// Main loop only.
Status create_windows(Shell& shell);

/// Starts the reveal of the main window once; later calls only mark the page
/// as shown again.
void reveal(Shell& shell);

/// Shows a failure to the commander: reveals the main window, or brings it
/// forward when it was revealed before (it may have been hidden from the tray).
void reveal_failure(Shell& shell);

/// Un-minimizes, shows and focuses the main window.
void show_main_window(Shell& shell);

/// Hides a visible, not minimized main window; shows it otherwise.
void toggle_main_window(Shell& shell);

/// Body of the watchdog thread: reveals the main window when nothing did in time.
void reveal_watchdog(Shell& shell);

/// True when `window` is minimized. Main loop only.
bool window_minimized(GtkWindow* window);

/// Evaluates `script` in the page of `view` (in the page's own world); errors
/// are ignored. Main loop only.
void run_script(WebKitWebView* view, const std::string& script);

}  // namespace pelk
