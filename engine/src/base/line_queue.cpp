/*
 * Implements a mutex-guarded line queue with counted senders: each LineSender copy adds one, each
 * destruction drops one, and the last drop closes it. push and close call a single stored waker
 * under the lock; on_ready installs it and clear_waker removes it. try_pop still yields queued
 * lines after close.
 */
#include "base/line_queue.h"

namespace pelk {

// Called under m_, so that clear_waker, once it returns, is sure the waker is
// neither running nor going to run.
void LineQueue::wake_locked() {
  if (!waker_) return;
  // The waker is moved out before it runs, so each on_ready fires at most once.
  auto wake = std::move(waker_);
  waker_ = nullptr;
  wake();
}

bool LineQueue::push(std::string line) {
  MutexLock g(m_);
  if (closed_) return false;
  lines_.push_back(std::move(line));
  wake_locked();
  return true;
}

std::optional<std::string> LineQueue::try_pop(bool& closed) {
  MutexLock g(m_);
  closed = closed_;
  if (lines_.empty()) return std::nullopt;
  std::string line = std::move(lines_.front());
  lines_.pop_front();
  return line;
}

void LineQueue::close() {
  MutexLock g(m_);
  closed_ = true;
  wake_locked();
}

bool LineQueue::closed() {
  MutexLock g(m_);
  return closed_;
}

void LineQueue::on_ready(std::function<void()> wake) {
  MutexLock g(m_);
  waker_ = std::move(wake);
  // A line or close that came before registration fires the waker at once.
  if (closed_ || !lines_.empty()) wake_locked();
}

void LineQueue::clear_waker() {
  MutexLock g(m_);
  waker_ = nullptr;
}

void LineQueue::add_sender() {
  MutexLock g(m_);
  ++senders_;
}

void LineQueue::drop_sender() {
  bool last;
  {
    MutexLock g(m_);
    last = --senders_ == 0;
  }
  // close takes the same non-recursive mutex, so it runs only after the lock is released.
  if (last) close();
}

LineSender::LineSender(std::shared_ptr<LineQueue> q) : q_(std::move(q)) {
  if (q_) q_->add_sender();
}

LineSender::LineSender(const LineSender& o) : q_(o.q_) {
  if (q_) q_->add_sender();
}

LineSender::~LineSender() {
  if (q_) q_->drop_sender();
}

std::pair<std::shared_ptr<LineQueue>, LineSender> make_line_queue() {
  auto q = std::make_shared<LineQueue>();
  LineSender s(q);
  // The moved-from sender is left empty and drops no count, so the queue starts with one sender.
  return {std::move(q), std::move(s)};
}

}  // namespace pelk
