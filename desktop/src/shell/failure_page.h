// Showing a failure of the engine on the boot page of the main window.
#pragma once

#include <string>
#include <string_view>

#include "shell/shell.h"

namespace pelk {

/// "document.getElementById('msg').textContent = " and the text as a JSON string.
std::string failure_script(std::string_view text);

/// The script that puts a failure on the boot page: "Open the log" shows only
/// when `offer_log`, then the failure script.
std::string failure_display_script(std::string_view text, bool offer_log);

/// Writes the failure of the engine into the boot page: at once when the boot
/// page is up, else once it has finished loading (the window is sent back to
/// it when it shows another page). "Open the log" shows when the log is there.
/// The failure stays the last one until forget_failure. Any thread; never reports.
void show_failure(Shell& shell, const std::string& text);

/// Loads the boot page in window main anew and writes the failure text into it
/// once it has loaded: the page shown may be one whose web process has ended,
/// which runs no script. Not kept as the last failure. Main loop only.
void load_failure_page(Shell& shell, const std::string& text, bool offer_log);

/// Loads the boot page with the last failure of the engine; false when there
/// is none. Main loop only.
bool show_last_failure(Shell& shell);

/// True when a failure of the engine is kept (see show_failure). Main loop only.
bool has_last_failure();

/// Drops the last failure: a new engine has announced itself. Main loop only.
void forget_failure();

/// True while a failure text waits for the boot page to finish loading. Main loop only.
bool failure_on_its_way();

/// Connects the main view's load events that deliver a waiting failure text.
/// Main loop only.
void watch_boot_page_loads(Shell& shell, WebKitWebView* view);

}  // namespace pelk
