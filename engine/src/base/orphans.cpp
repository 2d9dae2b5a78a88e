#include "base/orphans.h"

#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <thread>
#include <vector>

#include "base/mutex.h"
#include "base/process.h"
#include "base/process_tree.h"

namespace pelk {

namespace {

// How often the thread looks for orphans that no agent's end handed over
// (a process that outlived a kill in the kernel's hands).
constexpr auto kSweepEvery = std::chrono::seconds(2);
// Looks at the children again while some were reaped, this many times at most.
constexpr int kMaxRounds = 50;

std::atomic<bool> g_adopting{false};

// One sweep at a time: held across a whole sweep, its kills and its reaps.
// Taken before the child-start and children locks (base/process.cpp).
Mutex& sweep_mutex() {
  static auto* m = new Mutex();  // never destroyed, so usable at exit
  return *m;
}

}  // namespace

void adopt_orphans() {
  if (g_adopting.exchange(true)) return;
  if (::prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) {
    g_adopting = false;
    return;
  }
  std::thread([] {
    for (;;) {
      std::this_thread::sleep_for(kSweepEvery);
      end_orphans();
    }
  }).detach();
}

void end_orphans() {
  if (!g_adopting) return;
  MutexLock g(sweep_mutex());
  const pid_t self = ::getpid();
  for (int round = 0; round < kMaxRounds; ++round) {
    // The look through /proc runs with child starts and reaps going on; only a
    // pid that looks like an orphan is told apart again, under their locks.
    std::vector<pid_t> seen;
    for (const auto& e : list_processes())
      if (e.parent == self && !own_child(e.pid)) seen.push_back(e.pid);
    if (seen.empty()) return;
    // An orphan is this process's child until reaped, and only this sweep
    // reaps one, so its pid stays ours from here on.
    bool reaped = false;
    for (pid_t pid : orphans_among(seen)) {
      kill_tree(pid, true);
      int st;
      pid_t r;
      do {
        r = ::waitpid(pid, &st, WNOHANG);
      } while (r < 0 && errno == EINTR);
      reaped = reaped || r == pid;
    }
    // What is still dying is reaped by a later look.
    if (!reaped) return;
  }
}

}  // namespace pelk
