// The window commands that a page may use on its own window: close,
// minimize, maximize and its toggles, and moving it by a drag.
#pragma once

#include <gtk/gtk.h>

#include <string_view>

#include "base/json.h"
#include "base/result.h"

namespace pelk {

/// Runs window command `command` ("close", "minimize", ...) on `window`
/// (nothing when null); its value. Main loop only.
Result<Json> window_command(GtkWindow* window, std::string_view command);

}  // namespace pelk
