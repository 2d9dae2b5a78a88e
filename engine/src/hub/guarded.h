// One value of the hub behind its own lock: the roster, the last detection
// report, the run time. The lock is held only to copy the value in or out,
// so nothing ever waits on it and no other lock is taken under it.
#pragma once

#include <utility>

#include "base/mutex.h"

namespace pelk {

template <class T>
class Guarded {
 public:
  Guarded() = default;
  explicit Guarded(T value) : value_(std::move(value)) {}

  /// A copy of the value.
  T get() const {
    MutexLock g(mutex_);
    return value_;
  }

  /// Replaces the value; the old one is let go after the lock.
  void set(T value) {
    {
      MutexLock g(mutex_);
      std::swap(value_, value);
    }
  }

 private:
  mutable Mutex mutex_;
  T value_ GUARDED_BY(mutex_);
};

}  // namespace pelk
