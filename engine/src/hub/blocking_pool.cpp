#include "hub/blocking_pool.h"

#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <exception>
#include <string>
#include <system_error>
#include <thread>

#include "base/mutex.h"
#include "base/process.h"

namespace pelk {

// Shared with every thread of the pool, so that a thread that ends after the
// pool is gone still finds it.
struct BlockingPool::State {
  // A job and what runs in its place when it is dropped unrun.
  struct Job {
    std::function<void()> run;
    std::function<void()> on_drop;
  };
  size_t max_threads;
  std::chrono::milliseconds idle_limit;
  Mutex m;  // a leaf
  std::condition_variable_any work;   // a job came, or the pool stops
  std::condition_variable_any quiet;  // a thread ended, or went idle
  std::deque<Job> jobs GUARDED_BY(m);
  size_t threads GUARDED_BY(m) = 0;
  size_t idle GUARDED_BY(m) = 0;
  size_t running GUARDED_BY(m) = 0;  // jobs under way
  bool stopped GUARDED_BY(m) = false;
};

namespace {

void run_job(const std::function<void()>& job) {
  if (!job) return;
  try {
    job();
  } catch (const std::exception& e) {
    (void)write_all(STDERR_FILENO, std::string("A task ended on an error: ") + e.what() + "\n");
  } catch (...) {
    (void)write_all(STDERR_FILENO, "A task ended on an unknown error.\n");
  }
}

// True when the thread has a job to take or the pool stops.
bool wanted(BlockingPool::State& st) REQUIRES(st.m) { return st.stopped || !st.jobs.empty(); }

void work(const std::shared_ptr<BlockingPool::State>& st) {
  MutexLock g(st->m);
  for (;;) {
    ++st->idle;
    auto until = std::chrono::steady_clock::now() + st->idle_limit;
    bool woke = true;
    while (!wanted(*st)) {
      if (st->work.wait_until(st->m, until) == std::cv_status::timeout) {
        woke = wanted(*st);
        break;
      }
    }
    --st->idle;
    if (!woke || st->stopped) break;
    std::function<void()> job = std::move(st->jobs.front().run);
    st->jobs.pop_front();
    ++st->running;
    st->m.unlock();
    run_job(job);
    job = nullptr;  // what it holds is let go before the next job
    st->m.lock();
    --st->running;
    st->quiet.notify_all();
  }
  --st->threads;
  st->quiet.notify_all();
}

}  // namespace

std::chrono::milliseconds BlockingPool::default_idle_limit() {
  constexpr std::chrono::milliseconds kIdleLimit = std::chrono::seconds(30);
  const char* v = std::getenv("PELK_TEST_POOL_IDLE_MS");
  if (!v || !*v) return kIdleLimit;
  char* end = nullptr;
  long long ms = std::strtoll(v, &end, 10);
  if (*end || ms <= 0) return kIdleLimit;
  return std::chrono::milliseconds(ms);
}

BlockingPool::BlockingPool(size_t max_threads, std::chrono::milliseconds idle_limit)
    : state_(std::make_shared<State>()) {
  state_->max_threads = max_threads == 0 ? 1 : max_threads;
  state_->idle_limit = idle_limit;
}

BlockingPool::~BlockingPool() { stop(); }

void BlockingPool::post(std::function<void()> job, std::function<void()> on_drop) {
  std::shared_ptr<State> st = state_;
  bool stopped = false;
  {
    MutexLock g(st->m);
    stopped = st->stopped;
    if (!stopped) {
      st->jobs.push_back(State::Job{std::move(job), std::move(on_drop)});
      // Idle threads that are not already spoken for by queued jobs take it.
      if (st->idle >= st->jobs.size() || st->threads >= st->max_threads) {
        st->work.notify_one();
        return;
      }
      ++st->threads;
    }
  }
  if (stopped) {
    run_job(on_drop);
    return;
  }
  try {
    std::thread([st] { work(st); }).detach();
    return;
  } catch (const std::system_error&) {
  }
  std::function<void()> here;
  {
    MutexLock g(st->m);
    --st->threads;
    // Another thread takes the job in its time; with none, it runs here.
    if (st->threads > 0 || st->jobs.empty()) return;
    here = std::move(st->jobs.back().run);
    st->jobs.pop_back();
  }
  run_job(here);
}

void BlockingPool::stop() {
  std::deque<State::Job> dropped;
  {
    MutexLock g(state_->m);
    state_->stopped = true;
    dropped.swap(state_->jobs);
    state_->work.notify_all();
  }
  // Told and let go without the pool's lock.
  for (auto& job : dropped) run_job(job.on_drop);
  dropped.clear();
  MutexLock g(state_->m);
  while (state_->running != 0) state_->quiet.wait(state_->m);
}

size_t BlockingPool::threads() const {
  MutexLock g(state_->m);
  return state_->threads;
}

}  // namespace pelk
