#include "workspaces/tree_writers.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>

#include "base/process_hold.h"
#include "base/process_tree.h"
#include "workspaces/paths.h"

namespace pelk {
namespace fs = std::filesystem;

namespace {

// How long a hold waits for a process to stop (one in an uninterruptible
// wait stops as it leaves it).
constexpr int kStopLimitMs = 5000;

struct Writer {
  fs::path tree;  // canonical
  pid_t pid = 0;
  unsigned long long start_time = 0;
  int holds = 0;  // the holds that cover it now
  std::vector<StoppedProcess> stopped;
};

struct Registry {
  std::mutex mu;
  std::condition_variable released;
  std::vector<Writer> writers;     // GUARDED_BY(mu)
  std::vector<fs::path> held;      // GUARDED_BY(mu): the tree of every live hold
};

Registry& registry() {
  static Registry* r = new Registry;
  return *r;
}

// REQUIRES: registry().mu held. Drops the writers that ended and no hold covers.
void drop_ended(Registry& r) {
  std::erase_if(r.writers, [](const Writer& w) {
    if (w.holds > 0) return false;
    ProcessEntry e;
    return !read_process(w.pid, e) || e.start_time != w.start_time || !e.alive();
  });
}

// REQUIRES: registry().mu held.
Writer* find_writer(Registry& r, pid_t pid, unsigned long long start_time) {
  for (auto& w : r.writers)
    if (w.pid == pid && w.start_time == start_time) return &w;
  return nullptr;
}

// REQUIRES: registry().mu held. One hold less on `w`; it goes on at the last.
void let_go(Writer& w) {
  if (--w.holds > 0) return;
  continue_processes(w.stopped);
  w.stopped.clear();
}

}  // namespace

bool can_write_into(const fs::path& writable, const fs::path& tree) {
  // A member's own copy below the engine's folder: no git of the tree
  // around it works there.
  if (path_within(tree / ".pelk", writable)) return false;
  if (path_within(tree, writable)) return true;
  if (!path_within(writable, tree)) return false;
  return !path_within(writable / ".pelk", tree) && !path_within(writable / ".git", tree);
}

TreeHold::~TreeHold() {
  Registry& r = registry();
  std::lock_guard lock(r.mu);
  for (const Key& k : held_)
    if (Writer* w = find_writer(r, k.pid, k.start_time)) let_go(*w);
  auto it = std::find(r.held.begin(), r.held.end(), tree_);
  if (it != r.held.end()) r.held.erase(it);
  r.released.notify_all();
}

Result<std::unique_ptr<TreeHold>> hold_tree(const fs::path& tree) {
  const fs::path t = canon_or_as_is(tree);
  Registry& r = registry();
  // Made before the lock is taken, so that on an error it lets go of what it
  // stopped after the lock is released.
  std::unique_ptr<TreeHold> hold(new TreeHold(t));
  std::lock_guard lock(r.mu);
  drop_ended(r);
  r.held.push_back(t);
  std::vector<TreeToStop> to_stop;
  for (auto& w : r.writers) {
    if (!can_write_into(w.tree, t)) continue;
    hold->held_.push_back({w.pid, w.start_time});
    if (w.holds++ == 0) to_stop.push_back({w.pid, &w.stopped});
  }
  if (!to_stop.empty() && !stop_trees(to_stop, kStopLimitMs))
    return Error("a member's processes that write " + t.string() + " couldn't be held still");
  return hold;
}

Result<Child> start_tree_writer(const fs::path& tree, const std::function<Result<Child>()>& start) {
  const fs::path t = canon_or_as_is(tree);
  Registry& r = registry();
  std::unique_lock lock(r.mu);
  r.released.wait(lock, [&] {
    return std::none_of(r.held.begin(), r.held.end(), [&](const fs::path& h) { return can_write_into(t, h); });
  });
  auto child = start();
  if (!child) return child;
  ProcessEntry e;
  if (read_process(child->pid, e)) {
    drop_ended(r);
    r.writers.push_back(Writer{t, child->pid, e.start_time, 0, {}});
  }
  return child;
}

}  // namespace pelk
