#include "hub/blocking_pool.h"

#include <unistd.h>

#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>

#include "base/process.h"

namespace pelk {

// Shared with every thread of the pool, so that a thread that ends after the
// pool is gone still finds it.
struct BlockingPool::State {
  size_t max_threads;
  std::chrono::milliseconds idle_limit;
  std::mutex m;
  std::condition_variable work;   // a job came, or the pool stops
  std::condition_variable quiet;  // a thread ended, or went idle
  std::deque<std::function<void()>> jobs;  // guarded by m
  size_t threads = 0;                      // guarded by m
  size_t idle = 0;                         // guarded by m
  size_t running = 0;                      // guarded by m; jobs under way
  bool stopped = false;                    // guarded by m
};

namespace {

void run_job(const std::function<void()>& job) {
  try {
    job();
  } catch (const std::exception& e) {
    (void)write_all(STDERR_FILENO, std::string("A task ended on an error: ") + e.what() + "\n");
  } catch (...) {
    (void)write_all(STDERR_FILENO, "A task ended on an unknown error.\n");
  }
}

void work(const std::shared_ptr<BlockingPool::State>& st) {
  std::unique_lock<std::mutex> g(st->m);
  for (;;) {
    ++st->idle;
    bool woke = st->work.wait_for(g, st->idle_limit, [&] { return st->stopped || !st->jobs.empty(); });
    --st->idle;
    if (!woke || st->stopped) break;
    std::function<void()> job = std::move(st->jobs.front());
    st->jobs.pop_front();
    ++st->running;
    g.unlock();
    run_job(job);
    job = nullptr;  // what it holds is let go before the next job
    g.lock();
    --st->running;
    st->quiet.notify_all();
  }
  --st->threads;
  st->quiet.notify_all();
}

}  // namespace

BlockingPool::BlockingPool(size_t max_threads, std::chrono::milliseconds idle_limit)
    : state_(std::make_shared<State>()) {
  state_->max_threads = max_threads == 0 ? 1 : max_threads;
  state_->idle_limit = idle_limit;
}

BlockingPool::~BlockingPool() { stop(); }

void BlockingPool::post(std::function<void()> job) {
  std::shared_ptr<State> st = state_;
  {
    std::lock_guard<std::mutex> g(st->m);
    if (st->stopped) return;
    st->jobs.push_back(std::move(job));
    // Idle threads that are not already spoken for by queued jobs take it.
    if (st->idle >= st->jobs.size() || st->threads >= st->max_threads) {
      st->work.notify_one();
      return;
    }
    ++st->threads;
  }
  try {
    std::thread([st] { work(st); }).detach();
    return;
  } catch (const std::system_error&) {
  }
  std::function<void()> here;
  {
    std::lock_guard<std::mutex> g(st->m);
    --st->threads;
    // Another thread takes the job in its time; with none, it runs here.
    if (st->threads > 0 || st->jobs.empty()) return;
    here = std::move(st->jobs.back());
    st->jobs.pop_back();
  }
  run_job(here);
}

void BlockingPool::stop() {
  std::deque<std::function<void()>> dropped;
  {
    std::lock_guard<std::mutex> g(state_->m);
    state_->stopped = true;
    dropped.swap(state_->jobs);
    state_->work.notify_all();
  }
  dropped.clear();  // what they hold is let go without the pool's lock
  std::unique_lock<std::mutex> g(state_->m);
  state_->quiet.wait(g, [&] { return state_->running == 0; });
}

size_t BlockingPool::threads() const {
  std::lock_guard<std::mutex> g(state_->m);
  return state_->threads;
}

}  // namespace pelk
