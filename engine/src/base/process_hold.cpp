#include "base/process_hold.h"

#include <signal.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include "base/clock.h"
#include "base/process_tree.h"

namespace pelk {

namespace {

// Signals the process `e` names, through a descriptor of it, only while it
// is still that process (its pid not reused since the look).
void signal_exactly(const ProcessEntry& e, int sig) {
  int fd = static_cast<int>(::syscall(SYS_pidfd_open, e.pid, 0));
  if (fd < 0) return;
  ProcessEntry now;
  if (read_process(e.pid, now) && now.start_time == e.start_time)
    (void)::syscall(SYS_pidfd_send_signal, fd, sig, nullptr, 0);
  ::close(fd);
}

void nap_us(long us) {
  timespec t{0, us * 1000};
  ::nanosleep(&t, nullptr);
}

}  // namespace

bool stop_trees(const std::vector<TreeToStop>& trees, int timeout_ms) {
  const int64_t end = steady_ms() + timeout_ms;
  int clean_looks = 0;
  long nap = 50;
  for (;;) {
    // One look at /proc serves every tree.
    std::vector<ProcessEntry> all = list_processes();
    bool still = true;
    for (const auto& t : trees) {
      if (t.root <= 0) continue;
      std::vector<ProcessEntry> tree = descendants_of(all, t.root);
      for (const auto& e : all)
        if (e.pid == t.root) tree.insert(tree.begin(), e);
      for (const auto& e : tree) {
        if (!e.alive() || every_thread_still(e.pid)) continue;
        still = false;
        signal_exactly(e, SIGSTOP);
        bool known = false;
        for (const auto& s : *t.stopped) known = known || (s.pid == e.pid && s.start_time == e.start_time);
        if (!known) t.stopped->push_back({e.pid, e.start_time});
      }
    }
    if (still) {
      if (++clean_looks == 2) return true;
      continue;
    }
    clean_looks = 0;
    if (steady_ms() >= end) return false;
    // A stop takes effect as each thread next leaves the kernel.
    nap_us(nap);
    if (nap < 5000) nap *= 2;
  }
}

void continue_processes(const std::vector<StoppedProcess>& stopped) {
  for (const auto& s : stopped) {
    ProcessEntry e;
    if (read_process(s.pid, e) && e.start_time == s.start_time) signal_exactly(e, SIGCONT);
  }
}

}  // namespace pelk
