/*
 * Holds an engine child through a pidfd. Raw syscalls open it, copy the child's descriptors and
 * send signals, and waitid on the pidfd reaps the child. Each query, kill and wait takes mu_ and
 * goes through collect_exit. collect_exit stores the exit status the first time it is found, and
 * later calls read the stored value.
 */
#include "shell/engine_process.h"

#include <signal.h>
#include <fcntl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace pelk {
namespace {

// Flags are 0 in all three wrappers; the return is the raw syscall result, -1 with errno on
// failure.
int pidfd_open(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }

int pidfd_getfd(int fd, int target) { return static_cast<int>(::syscall(SYS_pidfd_getfd, fd, target, 0)); }

int pidfd_signal(int fd, int sig) { return static_cast<int>(::syscall(SYS_pidfd_send_signal, fd, sig, nullptr, 0)); }

}  // namespace

// When no pidfd can be opened, the child is killed by pid and waited for before the error returns,
// so no untracked child is left.
Result<EngineProcess*> EngineProcess::adopt(pid_t pid) {
  int fd = pidfd_open(pid);  // close-on-exec by definition
  if (fd < 0) {
    Error e(std::string("pidfd_open: ") + std::strerror(errno));
    ::kill(pid, SIGKILL);
    wait_process(pid);
    return e;
  }
  return new EngineProcess(pid, fd);
}

EngineProcess::~EngineProcess() {
  // An engine still running when its record goes ends itself through its
  // lifeline; reap it later if it has gone by then, so it leaves no zombie.
  {
    std::lock_guard<std::mutex> lock(mu_);
    // A non-blocking check only: a child still running is reaped neither here nor later by this
    // object.
    collect_exit(false);
  }
  ::close(pidfd_);
}

// With WNOHANG, si_pid 0 means still running and gives false. CLD_EXITED records the exit code.
// Any other si_code records code -1 and the signal number.
bool EngineProcess::collect_exit(bool block) {
  if (status_) return true;
  siginfo_t info;
  std::memset(&info, 0, sizeof info);
  int r;
  do {
    r = ::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(pidfd_), &info, WEXITED | (block ? 0 : WNOHANG));
  } while (r < 0 && errno == EINTR);
  if (r < 0 || info.si_pid == 0) return false;
  ExitStatus s;
  if (info.si_code == CLD_EXITED) {
    s.code = info.si_status;
  } else {
    s.code = -1;
    s.signal = info.si_status;
  }
  status_ = s;
  return true;
}

// The pidfd becomes readable when the process ends. Duplicating it at 3 or above keeps the copy
// off the standard descriptors.
int EngineProcess::watch_fd() const { return ::fcntl(pidfd_, F_DUPFD_CLOEXEC, 3); }

int EngineProcess::copy_fd(int fd) const { return pidfd_getfd(pidfd_, fd); }  // close-on-exec by definition

bool EngineProcess::ended() {
  std::lock_guard<std::mutex> lock(mu_);
  return collect_exit(false);
}

std::optional<ExitStatus> EngineProcess::status() {
  std::lock_guard<std::mutex> lock(mu_);
  collect_exit(false);
  return status_;
}

void EngineProcess::kill() {
  std::lock_guard<std::mutex> lock(mu_);
  // Once an exit has been recorded, no signal is sent.
  if (!status_) pidfd_signal(pidfd_, SIGKILL);
}

ExitStatus EngineProcess::wait() {
  std::lock_guard<std::mutex> lock(mu_);
  collect_exit(true);
  // If the blocking waitid fails, a default ExitStatus is returned.
  return status_.value_or(ExitStatus{});
}

}  // namespace pelk
