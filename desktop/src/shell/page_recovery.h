// Bringing window main back to a page that works: after its web process ended
// by itself, after a load that failed where no error page may stand (a
// program's own address or the engine's), and after the engine's page went
// where nothing waits (about:blank, the boot page).
#pragma once

#include <string>
#include <string_view>

#include "shell/shell.h"

namespace pelk {

/// Sends window main to the engine's page while that engine runs, else to the
/// boot page (show_boot_page). `engine_page`: what ended was the engine's
/// page, which `why` tells of ("its web process crashed"). The first two ends
/// of the engine's page within half a minute reload it; from the third on the
/// boot page's failure state says how many there were. Past four recoveries in
/// that half minute the window is left until it has passed. Main loop only.
void recover_main_page(Shell& shell, std::string_view why, bool engine_page);

/// Where window main goes when no engine page can be shown: the boot page
/// while a start is under way (or before any failure), else the engine's last
/// failure with its buttons. Main loop only.
void show_boot_page(Shell& shell, std::string_view why);

/// Loads the running engine's page in window main when the window shows the
/// boot page, and gives it its tries anew; else does nothing. Main loop only.
void retry_engine_page(Shell& shell);

/// The boot page's text when the engine runs but its page ended `times` times
/// within half a minute, the last time as `why` tells.
std::string stopped_page_text(int times, std::string_view why);

/// What a main-frame load of `uri` shows that no page stays on: about:blank or
/// another "about:" page, or one of the program's own pages ("the boot page"
/// for index.html, else its address). Empty for any other address.
std::string dead_end_name(std::string_view uri);

/// Notes where a navigation of the main view that the policy let go is
/// headed: the main frame's next load is taken to be that one. Main loop only.
void note_navigation(std::string_view uri);

/// Connects the recovery to the main view: the end of its web process, and
/// its arrival at a dead end. Main loop only.
void install_page_recovery(Shell& shell, WebKitWebView* view);

}  // namespace pelk
