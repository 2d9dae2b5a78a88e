// The pool for blocking work: a job never waits behind busy ones while the
// pool is under its cap, past the cap jobs wait their turn, and a stop waits
// for what runs and drops what has not started, telling each dropped job.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "hub/blocking_pool.h"

namespace pelk {
namespace {

constexpr auto kDeadline = std::chrono::seconds(60);

// Counts what happened and lets a test wait for a number of them.
class Tally {
 public:
  void add() {
    std::lock_guard<std::mutex> g(m_);
    ++n_;
    cv_.notify_all();
  }
  bool reached(int n) {
    std::unique_lock<std::mutex> g(m_);
    return cv_.wait_for(g, kDeadline, [&] { return n_ >= n; });
  }
  int count() {
    std::lock_guard<std::mutex> g(m_);
    return n_;
  }

 protected:
  std::mutex m_;
  std::condition_variable cv_;
  int n_ = 0;
};

// A gate that jobs wait at until it opens; the tally counts who arrived.
class Gate : public Tally {
 public:
  void wait() {
    std::unique_lock<std::mutex> g(m_);
    ++n_;
    cv_.notify_all();
    cv_.wait(g, [&] { return open_; });
  }
  void open() {
    std::lock_guard<std::mutex> g(m_);
    open_ = true;
    cv_.notify_all();
  }

 private:
  bool open_ = false;
};

TEST(BlockingPool, AQuickJobRunsWhileSixteenSlowOnesWait) {
  BlockingPool pool;
  Gate gate;
  Tally slow_done, quick_done;
  for (int i = 0; i < 16; ++i)
    pool.post([&] {
      gate.wait();
      slow_done.add();
    });
  ASSERT_TRUE(gate.reached(16));
  pool.post([&] { quick_done.add(); });
  EXPECT_TRUE(quick_done.reached(1));
  EXPECT_EQ(slow_done.count(), 0);
  gate.open();
  EXPECT_TRUE(slow_done.reached(16));
}

TEST(BlockingPool, PastItsCapJobsWaitTheirTurnInOrder) {
  // One thread, so the order the jobs are taken in is the order they finish in.
  BlockingPool pool(1);
  Gate gate;
  std::mutex m;
  std::vector<int> order;
  Tally done;
  pool.post([&] { gate.wait(); });
  ASSERT_TRUE(gate.reached(1));
  for (int i = 0; i < 5; ++i)
    pool.post([&, i] {
      std::lock_guard<std::mutex> g(m);
      order.push_back(i);
      done.add();
    });
  EXPECT_LE(pool.threads(), 1u);
  EXPECT_EQ(done.count(), 0);
  gate.open();
  ASSERT_TRUE(done.reached(5));
  std::lock_guard<std::mutex> g(m);
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4}));
}

TEST(BlockingPool, StopWaitsForRunningJobsAndDropsTheRest) {
  auto pool = std::make_unique<BlockingPool>(1);
  Gate gate;
  std::atomic<bool> finished{false}, late_ran{false}, finished_at_stop{false};
  // Each job dropped unrun is told once; one that ran never is.
  Tally dropped;
  pool->post(
      [&] {
        gate.wait();
        finished = true;
      },
      [&] { ADD_FAILURE() << "a job that ran was told it was dropped"; });
  ASSERT_TRUE(gate.reached(1));
  auto held = std::make_shared<int>(0);
  pool->post([&late_ran, held] { late_ran = true; }, [&] { dropped.add(); });
  std::thread stopper([&] {
    pool->stop();
    finished_at_stop = finished.load();
  });
  // The job that had not started is dropped, and lets go of what it held.
  for (auto end = std::chrono::steady_clock::now() + kDeadline;
       held.use_count() > 1 && std::chrono::steady_clock::now() < end;)
    std::this_thread::yield();
  EXPECT_EQ(held.use_count(), 1);
  EXPECT_EQ(dropped.count(), 1);
  gate.open();
  stopper.join();
  EXPECT_TRUE(finished_at_stop);
  EXPECT_FALSE(late_ran);
  pool->post([&] { late_ran = true; }, [&] { dropped.add(); });
  EXPECT_EQ(dropped.count(), 2);
  pool.reset();
  EXPECT_FALSE(late_ran);
  EXPECT_EQ(dropped.count(), 2);
}

TEST(BlockingPool, AJobThatThrowsLeavesThePoolWorking) {
  BlockingPool pool(1);
  Tally done;
  pool.post([] { throw std::runtime_error("broken job"); });
  pool.post([&] { done.add(); });
  EXPECT_TRUE(done.reached(1));
}

}  // namespace
}  // namespace pelk
