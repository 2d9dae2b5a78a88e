// The desktop program's entry: builds the application context, sets up the
// windows, the tray and the engine threads, and runs the main loop.
#pragma once

#include "update/updater.h"

namespace pelk {

/// Runs the program, which checks for updates at `updates`, until its main
/// loop ends; returns the exit code.
int shell_main(const update::UpdateSettings& updates);

}  // namespace pelk
