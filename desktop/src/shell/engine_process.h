// One engine child, held through a pidfd so that no signal or wait can reach
// another process that later got the same pid. Its exit is collected in one
// place only (collect_exit), whichever thread asks first.
#pragma once

#include <sys/types.h>

#include <mutex>
#include <optional>

#include "base/process.h"
#include "base/result.h"

namespace pelk {

class EngineProcess {
 public:
  /// Takes over a started child (its pid; its pipes stay with the caller).
  static Result<EngineProcess*> adopt(pid_t pid);
  ~EngineProcess();
  EngineProcess(const EngineProcess&) = delete;
  EngineProcess& operator=(const EngineProcess&) = delete;

  pid_t pid() const { return pid_; }
  /// A new descriptor (close-on-exec) that turns readable once the process
  /// has ended; the caller closes it. -1 on failure.
  int watch_fd() const;
  /// A copy (close-on-exec) of the process's own descriptor `fd`, or -1
  /// when the system refuses it.
  int copy_fd(int fd) const;
  /// True once the process has ended (it is reaped on the way). A failed
  /// query counts as still running.
  bool ended();
  /// How it ended, once it has.
  std::optional<ExitStatus> status();
  /// Ends the process with SIGKILL; an error is ignored.
  void kill();
  /// Waits for the process to end, without a limit.
  ExitStatus wait();

 private:
  EngineProcess(pid_t pid, int pidfd) : pid_(pid), pidfd_(pidfd) {}
  // The one place that reaps the child. REQUIRES: mu_ held.
  bool collect_exit(bool block);

  pid_t pid_;
  int pidfd_;
  std::mutex mu_;
  std::optional<ExitStatus> status_;  // GUARDED_BY(mu_)
};

}  // namespace pelk
