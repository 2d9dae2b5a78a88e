#include "base/orphans.h"

#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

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
  static std::mutex one_at_a_time;
  std::lock_guard<std::mutex> g(one_at_a_time);
  const pid_t self = ::getpid();
  for (int round = 0; round < kMaxRounds; ++round) {
    // The look through /proc runs with child starts going on; only a pid that
    // looks like an orphan is told apart again while no child is being
    // started (one just forked may not be noted yet).
    std::vector<ProcessEntry> orphans;
    for (const auto& e : list_processes())
      if (e.parent == self && !own_child(e.pid)) orphans.push_back(e);
    if (orphans.empty()) return;
    {
      auto paused = pause_child_starts();
      std::erase_if(orphans, [](const ProcessEntry& e) { return own_child(e.pid); });
    }
    // An orphan is this process's child until reaped, so its pid stays ours.
    bool reaped = false;
    for (const auto& e : orphans) {
      if (e.alive()) kill_tree(e.pid, true);
      int st;
      pid_t r;
      do {
        r = ::waitpid(e.pid, &st, WNOHANG);
      } while (r < 0 && errno == EINTR);
      reaped = reaped || r == e.pid;
    }
    // What is still dying is reaped by a later look.
    if (!reaped) return;
  }
}

}  // namespace pelk
