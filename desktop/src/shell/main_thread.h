// Carrying work to the GTK main loop from any thread.
#pragma once

#include <functional>

namespace pelk {

/// Runs `fn` on the main loop: at once when called there, else soon after.
void on_main(std::function<void()> fn);

/// Runs `fn` on the main loop and waits until it has run. Must not be called
/// while the main loop is blocked waiting for the calling thread.
void on_main_wait(std::function<void()> fn);

}  // namespace pelk
