// The desktop program's entry: builds the application context, sets up the
// windows, the tray and the engine threads, and runs the main loop.
#pragma once

namespace pelk {

/// Runs the program until its main loop ends; returns the exit code.
int shell_main();

}  // namespace pelk
