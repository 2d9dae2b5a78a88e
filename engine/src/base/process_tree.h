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
  char state = '?';  // 'R', 'S', 'D', 'T', 'Z' (ended, not reaped), ...
  /// True while it can still run: neither ended nor being torn down.
  bool alive() const { return state != 'Z' && state != 'X' && state != 'x'; }
};

/// Every process this one can see. Blocking: reads /proc.
std::vector<ProcessEntry> list_processes();

/// The descendants of `root` in `all` (not `root` itself), parents before
/// their children.
std::vector<ProcessEntry> descendants_of(const std::vector<ProcessEntry>& all, pid_t root);

/// Kills every descendant of `root` with SIGKILL, going on until a fresh look
/// finds none that still runs, and then `root` itself and its process group
/// when `with_root`. `root` is held stopped meanwhile, so it starts nothing
/// new; as a subreaper it keeps the children of those killed in its tree
/// until then. REQUIRES: `root` is a child of this process not yet reaped (its
/// pid can't have been reused). Blocking: reads /proc.
void kill_tree(pid_t root, bool with_root);

}  // namespace pelk
