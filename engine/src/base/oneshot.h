// A one-shot channel: one value from any thread to one waiting side.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "base/mutex.h"

namespace pelk {

/// Shared by a sender and a receiver. Sending never blocks; a send after the
/// receiver has gone (close) is a no-op.
template <class T>
class OneShot {
 public:
  /// Delivers the value; false when a value was already sent or the receiver is gone.
  bool send(T value) {
    std::function<void()> wake;
    {
      MutexLock g(m_);
      if (closed_ || value_ || sent_) return false;
      value_ = std::move(value);
      sent_ = true;
      wake = std::move(waker_);
    }
    if (wake) wake();
    return true;
  }
  /// Takes the value when one has arrived.
  std::optional<T> try_take() {
    MutexLock g(m_);
    auto v = std::move(value_);
    value_.reset();
    return v;
  }
  /// Calls `wake` once when a value arrives or the sender is dropped (at once
  /// when either has already happened).
  void on_ready(std::function<void()> wake) {
    {
      MutexLock g(m_);
      if (!value_ && !dropped_) {
        waker_ = std::move(wake);
        return;
      }
    }
    wake();
  }
  /// The sender is gone without sending: a waiting receiver wakes with no value.
  void drop_sender() {
    std::function<void()> wake;
    {
      MutexLock g(m_);
      if (sent_ || dropped_) return;
      dropped_ = true;
      wake = std::move(waker_);
    }
    if (wake) wake();
  }
  /// The receiver is gone: later sends are dropped.
  void close() {
    MutexLock g(m_);
    closed_ = true;
    waker_ = nullptr;
  }

 private:
  Mutex m_;
  std::optional<T> value_ GUARDED_BY(m_);
  std::function<void()> waker_ GUARDED_BY(m_);
  bool sent_ GUARDED_BY(m_) = false;
  bool closed_ GUARDED_BY(m_) = false;
  bool dropped_ GUARDED_BY(m_) = false;
};

}  // namespace pelk
