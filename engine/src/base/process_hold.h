// Holding a tree of processes still while something else works on what they
// write: every thread of each one stopped, then each let go again.
#pragma once

#include <sys/types.h>

#include <vector>

namespace pelk {

/// One process stopped by stop_tree: its pid with its start time, which
/// name it even after the pid is reused.
struct StoppedProcess {
  pid_t pid = 0;
  unsigned long long start_time = 0;
};

/// One tree for stop_trees: its root, and where to add what is stopped in it.
struct TreeToStop {
  pid_t root = 0;
  std::vector<StoppedProcess>* stopped = nullptr;
};

/// Stops each root and every process below it with SIGSTOP, again and again,
/// until two looks in a row find every thread of each one stopped or ended
/// (a process stopped can start nothing, and one a tracer let go is stopped
/// again). Each process it signalled is added once to its tree's `stopped`.
/// False when that hasn't happened within `timeout_ms` (a thread kept in a
/// wait it can't leave); what was stopped stays stopped, for the caller to
/// let go. REQUIRES: each root is a child of this process not yet reaped, or
/// gone. Blocking: reads /proc.
bool stop_trees(const std::vector<TreeToStop>& trees, int timeout_ms);

/// Sends SIGCONT to each of `stopped` that is still the process it was.
void continue_processes(const std::vector<StoppedProcess>& stopped);

}  // namespace pelk
