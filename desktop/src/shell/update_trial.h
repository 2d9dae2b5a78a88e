// The first start of a newly installed release: the swapped-out entries are
// kept until it has fully started (its page called app_ready, or its engine
// announced itself), and put back when it doesn't get there.
#pragma once

#include <string>

#include "shell/shell.h"

namespace pelk {

/// Settles what an update left behind (primary instance, before setup). After
/// a roll-back, runs the folder's program in place of this one when that is
/// another; the reason goes to app_version. A "<folder>.old" that no update
/// made is left alone and named in the engine log.
void settle_update(Shell& shell);

/// The new release has fully started: its old entries go. Any thread.
void update_started(Shell& shell);

/// The new release's engine wouldn't start: puts the old release back and runs
/// its program in place of this one. Returns when there was nothing to roll
/// back, or the roll-back failed. Any thread but the main loop.
void update_failed_to_start(Shell& shell);

}  // namespace pelk
