// Children that this process had before it started: after an update the new
// program runs in the old one's process, whose web view helpers are still its
// children and end as zombies unless someone waits for them.
#pragma once

#include <sys/types.h>

#include <vector>

namespace pelk {

/// The process ids whose parent is this process, read from /proc.
std::vector<pid_t> child_processes();

/// Waits, on a thread of its own, for every child this process has now; call
/// before the program starts children of its own.
void reap_inherited_children();

}  // namespace pelk
