// The line queue of a Claude Code process: an unbounded queue of text lines
// from any thread to the one task that writes them to the process's input.
// While the task waits it leaves a waker in the queue, which a push (or the
// close) calls; the task takes it out again when it ends, also when the run
// time drops it, so nothing in the queue outlives the task.
#pragma once

#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/mutex.h"

namespace pelk {

/// Shared state of one queue. Closed when every sender is gone (or the
/// receiver closes it); a closed queue still yields the lines already in it.
class LineQueue {
 public:
  /// Appends a line; false when the queue is closed.
  bool push(std::string line);
  /// The next line; none when the queue is closed and empty. Never blocks.
  std::optional<std::string> try_pop(bool& closed);
  /// The receiver is gone: later pushes fail.
  void close();
  /// Whether later pushes fail.
  bool closed();
  /// Calls `wake` once when a line arrives or the queue closes; at once when
  /// either has already happened. `wake` runs under the queue's own lock and
  /// must neither block nor push.
  void on_ready(std::function<void()> wake);
  /// Takes out a waker that on_ready left.
  void clear_waker();

  void add_sender();
  void drop_sender();

 private:
  // Calls and drops the waker.
  void wake_locked() REQUIRES(m_);

  Mutex m_;
  std::deque<std::string> lines_ GUARDED_BY(m_);
  std::function<void()> waker_ GUARDED_BY(m_);
  int senders_ GUARDED_BY(m_) = 0;
  bool closed_ GUARDED_BY(m_) = false;
};

/// A sending end; copies are further sending ends. The queue closes when the
/// last one goes.
class LineSender {
 public:
  explicit LineSender(std::shared_ptr<LineQueue> q);
  LineSender(const LineSender& o);
  LineSender(LineSender&& o) noexcept : q_(std::move(o.q_)) {}
  LineSender& operator=(LineSender o) noexcept {
    std::swap(q_, o.q_);
    return *this;
  }
  ~LineSender();
  /// False when the queue is closed (its receiver has gone).
  bool send(std::string line) const { return q_ && q_->push(std::move(line)); }
  /// True while a send can still succeed.
  bool open() const { return q_ && !q_->closed(); }

 private:
  std::shared_ptr<LineQueue> q_;
};

/// A new queue: its shared state (the receiver's) and its first sender.
std::pair<std::shared_ptr<LineQueue>, LineSender> make_line_queue();

}  // namespace pelk
