// Keeping window main on the program's own pages and the engine's origin;
// other web links open in the system browser.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "shell/shell.h"

namespace pelk {

/// What to do with a navigation of window main.
enum class NavigationChoice { Allow, OpenInBrowser, Refuse };

/// Decides a navigation to `uri`, given the running engine's origin ("" when
/// none) and the origins of every engine started before (the engine token
/// rides in their addresses: they are never loaded nor handed to the browser).
NavigationChoice choose_navigation(std::string_view uri, std::string_view engine_origin,
                                   const std::vector<std::string>& engine_origins = {});

/// Opens a web address with the system's default handler; the handler's error text.
Status open_in_browser(const std::string& uri);

/// Connects the policy to the main view. Main loop only.
void install_navigation_policy(Shell& shell, WebKitWebView* view);

}  // namespace pelk
