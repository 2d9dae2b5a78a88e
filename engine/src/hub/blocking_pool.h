// The engine's pool for blocking work: git runs, process starts and waits, a
// merge waiting for its repository's lock. The threads that carry the doors'
// I/O hand such work here and go on with other connections.
//
// A job never waits for a busy one: it takes an idle thread, else a new one,
// up to a cap; only past the cap do jobs wait their turn, in order. A thread
// idle for a while ends. The pool's lock is a leaf: it is held only to hand a
// job over, and a job runs with no lock held.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>

namespace pelk {

class BlockingPool {
 public:
  /// The most threads that run at once by default.
  static constexpr size_t kDefaultThreads = 256;

  explicit BlockingPool(size_t max_threads = kDefaultThreads,
                        std::chrono::milliseconds idle_limit = default_idle_limit());

  /// How long a thread stays idle before it ends: 30 s, or PELK_TEST_POOL_IDLE_MS
  /// milliseconds when a test sets it.
  static std::chrono::milliseconds default_idle_limit();
  /// Stops the pool (see stop).
  ~BlockingPool();
  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;

  /// Runs `job` on a thread of the pool. When no thread can be started and
  /// none runs, it runs on the calling thread instead. A job that throws is
  /// written to standard error. Dropped once the pool is stopped: then
  /// `on_drop`, if given, runs in its place (on the thread that drops it).
  void post(std::function<void()> job, std::function<void()> on_drop = {});

  /// Drops the jobs that have not started (running their `on_drop`) and
  /// waits for the running ones.
  void stop();

  /// The threads there now, busy or idle.
  size_t threads() const;

  /// What the pool and its threads share (blocking_pool.cpp).
  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace pelk
