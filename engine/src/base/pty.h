// A pseudo-terminal and the link between its owners and the one thread that
// reads and writes its master side. Input goes through a queue per terminal,
// so a program that does not read never blocks whoever typed.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <string>

#include "base/mutex.h"
#include "base/result.h"

namespace pelk {

/// The master side of a pseudo-terminal; closed when the last owner lets go.
class PtyMaster {
 public:
  explicit PtyMaster(int fd) : fd_(fd) {}
  ~PtyMaster();
  PtyMaster(const PtyMaster&) = delete;
  PtyMaster& operator=(const PtyMaster&) = delete;
  int fd() const { return fd_; }
  /// Sets the terminal's size (no pixel size); the error carries the system's text.
  Status resize(unsigned rows, unsigned cols);

 private:
  const int fd_;
};

/// A new pseudo-terminal pair: the master (non-blocking) and the child side,
/// both close-on-exec.
struct PtyPair {
  std::shared_ptr<PtyMaster> master;
  int child_fd = -1;
};

/// Opens a pair of the given size; the error carries the system's text.
Result<PtyPair> open_pty(unsigned rows, unsigned cols);

/// What links a terminal's owners with its pump: the queue of input not yet
/// written, and the request to end the terminal. Safe from any thread.
class TerminalLink {
 public:
  /// A link with its wake-up descriptor; the error carries the system's text.
  static Result<std::shared_ptr<TerminalLink>> make();
  ~TerminalLink();
  TerminalLink(const TerminalLink&) = delete;
  TerminalLink& operator=(const TerminalLink&) = delete;

  /// Queues bytes for the program and returns at once; `job` marks them as
  /// a job's text (see job_end). Fails with the system's text of the error
  /// once the terminal is closed or a write has failed, and when too much
  /// input waits unread.
  Status push(std::string bytes, bool job = false);
  /// How many bytes had been queued in all when the latest job's text was;
  /// 0 when none was. The job's text has been typed once the pump has
  /// written that many bytes.
  uint64_t job_end() const;
  /// Asks the pump to end the terminal. Idempotent; never blocks.
  void close();
  /// True once close() has been called.
  bool closing() const;
  /// Sleeps until close() or `ms` milliseconds; true when closing.
  bool wait_closed(int64_t ms);

  // The pump's side.
  int wake_fd() const { return efd_; }
  /// Clears the wake-up descriptor's count.
  void drain_wake();
  /// Takes all queued input (empty when none).
  std::string take_input();
  /// Records a write error; later pushes fail with it.
  void fail(int err);

 private:
  explicit TerminalLink(int efd) : efd_(efd) {}
  void wake();

  const int efd_;
  mutable Mutex m_;  // a leaf
  std::condition_variable_any cv_;
  std::string queued_ GUARDED_BY(m_);
  uint64_t pushed_ GUARDED_BY(m_) = 0;  // bytes ever queued
  uint64_t job_end_ GUARDED_BY(m_) = 0;
  bool closed_ GUARDED_BY(m_) = false;
  int error_ GUARDED_BY(m_) = 0;
};

/// The owners' hold on a terminal: when the last copy goes, the terminal ends.
class TerminalWriter {
 public:
  explicit TerminalWriter(std::shared_ptr<TerminalLink> link) : link_(std::move(link)) {}
  ~TerminalWriter() { link_->close(); }
  TerminalWriter(const TerminalWriter&) = delete;
  TerminalWriter& operator=(const TerminalWriter&) = delete;
  /// Queues bytes for the program (see TerminalLink::push).
  Status write(std::string bytes, bool job = false) { return link_->push(std::move(bytes), job); }

 private:
  std::shared_ptr<TerminalLink> link_;
};

}  // namespace pelk
