/*
 * Runs jobs one at a time on a detached thread: request either starts that thread or replaces the
 * owed job, and work keeps taking the owed job until none is left.
 */
#include "detect/serial_runner.h"

#include <thread>

namespace pelk {

void SerialRunner::request(std::function<void()> job) {
  {
    MutexLock g(m_);
    if (running_) {
      pending_ = std::move(job);
      return;
    }
    running_ = true;
  }
  try {
    // The captured shared owner keeps the runner alive for as long as the detached thread runs.
    std::thread([self = shared_from_this(), job = std::move(job)]() mutable {
      self->work(std::move(job));
    }).detach();
  } catch (...) {
    MutexLock g(m_);
    running_ = false;
    throw;
  }
}

void SerialRunner::work(std::function<void()> job) {
  for (;;) {
    try {
      job();
    } catch (...) {
      // A failed run ends quietly; an owed run still goes ahead.
    }
    MutexLock g(m_);
    if (!pending_) {
      running_ = false;
      return;
    }
    job = std::move(pending_);
    pending_ = nullptr;
  }
}

bool SerialRunner::busy() const {
  MutexLock g(m_);
  return running_;
}

}  // namespace pelk
