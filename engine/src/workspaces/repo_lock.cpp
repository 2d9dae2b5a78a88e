#include "workspaces/repo_lock.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <thread>

#include "base/mutex.h"
#include "workspaces/git.h"
#include "workspaces/git_cut.h"

namespace pelk {
namespace fs = std::filesystem;

fs::path repo_key(const fs::path& folder) {
  fs::path f(plain_path(folder));
  auto dir = git_dir_of(f);
  fs::path common = dir ? common_dir_of(*dir) : f;
  std::error_code ec;
  fs::path real = fs::weakly_canonical(common, ec);
  return ec ? common.lexically_normal() : real;
}

namespace {

// A mutex per key seen so far. Entries stay: one per repository or member
// folder the engine has worked in, and a mutex someone waits on must never move.
class MutexTable {
 public:
  std::recursive_timed_mutex& of(const fs::path& key) {
    MutexLock hold(mutex_);
    auto& slot = table_[key];
    if (!slot) slot = std::make_unique<std::recursive_timed_mutex>();
    return *slot;
  }

 private:
  Mutex mutex_;
  std::map<fs::path, std::unique_ptr<std::recursive_timed_mutex>> table_ GUARDED_BY(mutex_);
};

MutexTable& repositories() {
  static auto* t = new MutexTable();
  return *t;
}

MutexTable& trees() {
  static auto* t = new MutexTable();
  return *t;
}

// Waits for `m` until it is taken or the engine's git runs are cut.
std::unique_lock<std::recursive_timed_mutex> take_unless_cut(std::recursive_timed_mutex& m) {
  std::unique_lock<std::recursive_timed_mutex> hold(m, std::defer_lock);
  while (!hold.try_lock_for(std::chrono::milliseconds(50)))
    if (git_runs_cut()) break;
  return hold;
}

fs::path same_form(const fs::path& p) {
  std::error_code ec;
  fs::path real = fs::weakly_canonical(p, ec);
  return ec ? p.lexically_normal() : real;
}

// The free places for making a worktree.
Mutex g_slots_mutex;
std::condition_variable_any g_slot_freed;
unsigned g_slots_taken GUARDED_BY(g_slots_mutex) = 0;

// Half the cores: a merge made meanwhile is disk and CPU work too, and must
// not wait behind a crowd of checkouts for either.
unsigned slot_count() {
  static const unsigned n = std::max(2u, std::thread::hardware_concurrency() / 2);
  return n;
}

}  // namespace

RepoLock::RepoLock(const fs::path& folder) : hold_(take_unless_cut(repositories().of(repo_key(folder)))) {}

TreeLock::TreeLock(const fs::path& tree) : hold_(trees().of(same_form(tree))) {}

CreationSlot::CreationSlot() {
  MutexLock hold(g_slots_mutex);
  while (g_slots_taken >= slot_count()) g_slot_freed.wait(g_slots_mutex);
  ++g_slots_taken;
}

CreationSlot::~CreationSlot() {
  {
    MutexLock hold(g_slots_mutex);
    --g_slots_taken;
  }
  g_slot_freed.notify_one();
}

}  // namespace pelk
