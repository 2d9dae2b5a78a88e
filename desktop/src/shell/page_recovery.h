// Bringing window main back to a page that works: after its web process ended
// by itself, or after a load that failed where no error page may stand (a
// program's own address or the engine's).
#pragma once

#include <string_view>

#include "shell/shell.h"

namespace pelk {

/// Sends window main to the engine's page while that engine runs, else to the
/// boot page. Loads that keep failing within half a minute end on the boot
/// page, in its failure state while the engine runs, and then stop until the
/// half minute has passed. Main loop only.
void recover_main_page(Shell& shell, std::string_view why);

/// Loads the running engine's page in window main when the window shows the
/// boot page, and gives it its tries anew; else does nothing. Main loop only.
void retry_engine_page(Shell& shell);

/// Connects the recovery to the end of the main view's web process. Main loop only.
void install_page_recovery(Shell& shell, WebKitWebView* view);

}  // namespace pelk
