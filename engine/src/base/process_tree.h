// The tree of processes below one process, read from /proc: every
// descendant, whatever session or process group it moved to.
#pragma once

#include <sys/types.h>

#include <vector>

namespace pelk {

/// One process as /proc shows it.
struct ProcessEntry {
  pid_t pid = 0;
  pid_t parent = 0;
  char state = '?';  // of its main thread: 'R', 'S', 'D', 'T', 'Z' (ended, not reaped), ...
  // Its main thread has ended ('Z') but other threads of it still run: /proc
  // shows the main thread's state, and the process runs on under it.
  bool threads_left = false;
  // When it started, in clock ticks since boot (/proc/<pid>/stat field 22):
  // with the pid, it names one process even after the pid is reused.
  unsigned long long start_time = 0;
  /// True while some thread of it can still run.
  bool alive() const { return threads_left || (state != 'Z' && state != 'X' && state != 'x'); }
};

/// Reads one process from /proc; false when it is gone. Blocking: reads /proc.
bool read_process(pid_t pid, ProcessEntry& e);

/// True when no thread of `pid` can run: each is stopped, held by a tracer
/// or ended (so is a process that is gone). Blocking: reads /proc.
bool every_thread_still(pid_t pid);

/// Every process this one can see. Blocking: reads /proc.
std::vector<ProcessEntry> list_processes();

/// The descendants of `root` in `all` (not `root` itself), parents before
/// their children.
std::vector<ProcessEntry> descendants_of(const std::vector<ProcessEntry>& all, pid_t root);

/// Kills every descendant of `root` that still runs (whatever state its main
/// thread is in) with SIGKILL, going on until a fresh look finds none that
/// still runs, and then `root` itself and its process group
/// when `with_root`. `root` is held stopped meanwhile, so it starts nothing
/// new; as a subreaper it keeps the children of those killed in its tree
/// until then. REQUIRES: `root` is a child of this process not yet reaped (its
/// pid can't have been reused). Blocking: reads /proc.
void kill_tree(pid_t root, bool with_root);

}  // namespace pelk
