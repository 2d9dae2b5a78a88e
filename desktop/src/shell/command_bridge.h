// The command bridge: pages call window.pelk.invoke(command, args), which
// resolves with the command's value or rejects with its error text. The bridge
// lives in a script world of its own, injected into top frames only, so no
// iframe and no script of the page's world can post to it directly; every call
// is checked against the command authority before anything runs.
#pragma once

#include <string>

#include "shell/shell.h"

namespace pelk {

/// The script of the page's own world: window.pelk.invoke.
const std::string& page_bridge_script();

/// The script of the bridge's world: forwards calls and drag regions.
const std::string& world_bridge_script();

/// Installs the bridge on `view`, the view of the window labelled `label`.
/// Main loop only.
void install_command_bridge(Shell& shell, WebKitWebView* view, const char* label);

}  // namespace pelk
