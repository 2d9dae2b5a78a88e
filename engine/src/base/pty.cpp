/*
 * Opens pseudo-terminal pairs and carries input from a terminal's owners to the single pump thread
 * that writes its master side. Owners push bytes into a bounded queue under the mutex, then bump
 * an eventfd. The pump waits on wake_fd, calls drain_wake and then take_input, and reports a
 * failed write with fail. close sets a flag under the mutex and wakes both any wait_closed sleeper
 * and the pump.
 */
#include "base/pty.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

namespace pelk {

namespace {

// Input the program has not read yet beyond this is refused, not queued.
constexpr size_t kMaxQueuedInput = 1 << 20;

Error sys_error(int err) { return Error(std::strerror(err)); }

}  // namespace

PtyMaster::~PtyMaster() { ::close(fd_); }

Status PtyMaster::resize(unsigned rows, unsigned cols) {
  struct winsize ws {};
  ws.ws_row = static_cast<unsigned short>(rows);
  ws.ws_col = static_cast<unsigned short>(cols);
  if (::ioctl(fd_, TIOCSWINSZ, &ws) != 0) return sys_error(errno);
  return {};
}

Result<PtyPair> open_pty(unsigned rows, unsigned cols) {
  int m = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (m < 0) return sys_error(errno);
  auto master = std::make_shared<PtyMaster>(m);
  char name[128];
  // On any failure from here on, the shared PtyMaster already owns m and closes it when it goes
  // out of scope.
  if (::grantpt(m) != 0 || ::unlockpt(m) != 0 || ::ptsname_r(m, name, sizeof name) != 0) return sys_error(errno);
  int flags = ::fcntl(m, F_GETFL);
  if (flags < 0 || ::fcntl(m, F_SETFL, flags | O_NONBLOCK) != 0) return sys_error(errno);
  if (auto st = master->resize(rows, cols); !st) return st.error();
  // The child side is opened only after the size is set. O_NOCTTY keeps this process from taking
  // it as its controlling terminal.
  int s = ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (s < 0) return sys_error(errno);
  return PtyPair{std::move(master), s};
}

Result<std::shared_ptr<TerminalLink>> TerminalLink::make() {
  int efd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (efd < 0) return sys_error(errno);
  return std::shared_ptr<TerminalLink>(new TerminalLink(efd));
}

TerminalLink::~TerminalLink() { ::close(efd_); }

void TerminalLink::wake() {
  uint64_t one = 1;
  ssize_t w = ::write(efd_, &one, sizeof one);
  (void)w;  // a full counter already wakes the pump
}

Status TerminalLink::push(std::string bytes, bool job) {
  {
    MutexLock g(m_);
    if (error_) return sys_error(error_);
    if (closed_) return sys_error(EIO);
    // Example: with 1,048,000 bytes waiting, a push of 1,000 makes 1,049,000, which is over
    // 1,048,576, so the whole push is refused and nothing is queued.
    if (queued_.size() + bytes.size() > kMaxQueuedInput) return sys_error(EAGAIN);
    pushed_ += bytes.size();
    // job_end_ is the running total including these bytes: after 10 plain bytes, a 5-byte job push
    // sets it to 15.
    if (job) job_end_ = pushed_;
    queued_ += bytes;
  }
  wake();
  return {};
}

void TerminalLink::close() {
  {
    MutexLock g(m_);
    if (closed_) return;
    closed_ = true;
  }
  cv_.notify_all();
  wake();
}

bool TerminalLink::closing() const {
  MutexLock g(m_);
  return closed_;
}

bool TerminalLink::wait_closed(int64_t ms) {
  MutexLock g(m_);
  auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (!closed_)
    if (cv_.wait_until(m_, until) == std::cv_status::timeout) return closed_;
  return true;
}

void TerminalLink::drain_wake() {
  uint64_t n;
  ssize_t r = ::read(efd_, &n, sizeof n);
  (void)r;
}

uint64_t TerminalLink::job_end() const {
  MutexLock g(m_);
  return job_end_;
}

std::string TerminalLink::take_input() {
  MutexLock g(m_);
  std::string out;
  out.swap(queued_);
  return out;
}

void TerminalLink::fail(int err) {
  MutexLock g(m_);
  if (!error_) error_ = err;
  queued_.clear();
}

}  // namespace pelk
