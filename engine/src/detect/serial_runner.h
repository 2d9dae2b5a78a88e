// Runs a job on a background thread, one run at a time.
#pragma once

#include <functional>
#include <memory>
#include <mutex>

#include "base/mutex.h"

namespace pelk {

/// Serialises runs of a job. A request while a run is going on is not lost
/// and does not run alongside it: it makes one more run after the current one
/// (any number of requests during one run make one more run, with the newest job).
class SerialRunner : public std::enable_shared_from_this<SerialRunner> {
 public:
  /// Asks for one run of `job`. Starts a detached thread when none is running
  /// and returns at once. Throws std::system_error when no thread can start.
  void request(std::function<void()> job);

  /// True while a run is going on or owed.
  bool busy() const;

 private:
  void work(std::function<void()> job);

  mutable Mutex m_;
  bool running_ GUARDED_BY(m_) = false;
  std::function<void()> pending_ GUARDED_BY(m_);  // the run owed after the current one
};

}  // namespace pelk
