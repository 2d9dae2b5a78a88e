// A one-shot channel: one value from any thread to one waiting side.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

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
      std::lock_guard<std::mutex> g(m_);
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
    std::lock_guard<std::mutex> g(m_);
    auto v = std::move(value_);
    value_.reset();
    return v;
  }
  /// Calls `wake` once when a value arrives (at once when one is already there).
  void on_ready(std::function<void()> wake) {
    {
      std::lock_guard<std::mutex> g(m_);
      if (!value_) {
        waker_ = std::move(wake);
        return;
      }
    }
    wake();
  }
  /// The receiver is gone: later sends are dropped.
  void close() {
    std::lock_guard<std::mutex> g(m_);
    closed_ = true;
    waker_ = nullptr;
  }

 private:
  std::mutex m_;
  std::optional<T> value_;
  std::function<void()> waker_;
  bool sent_ = false;
  bool closed_ = false;
};

}  // namespace pelk
