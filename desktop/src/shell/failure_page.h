// Showing a failure of the engine on the boot page of the main window.
#pragma once

#include <string>
#include <string_view>

#include "shell/shell.h"

namespace pelk {

/// "document.getElementById('msg').textContent = " and the text as a JSON string.
std::string failure_script(std::string_view text);

/// Writes the failure text into the boot page: at once when the boot page is
/// up, else once it has finished loading (the window is sent back to it when
/// it shows another page). Any thread; never reports.
void show_failure(Shell& shell, const std::string& text);

/// Loads the boot page in window main anew and writes the failure text into it
/// once it has loaded: the page shown may be one whose web process has ended,
/// which runs no script. Main loop only.
void load_failure_page(Shell& shell, const std::string& text);

/// Connects the main view's load events that deliver a waiting failure text.
/// Main loop only.
void watch_boot_page_loads(Shell& shell, WebKitWebView* view);

}  // namespace pelk
