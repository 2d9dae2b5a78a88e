// Runs the real `pelk` program for a test: start it, read its announce line,
// close its standard input, wait for its exit. Header-only.
//
// An Engine reads its standard error as it comes (a full pipe would hold the
// engine up) and prints it when it goes, if the test has failed by then (in
// a test program, which includes gtest before this) or PELK_SHOW_ENGINE_ERR
// is set (scripts/tsan sets it, so that a report from the engine reaches
// the test's log).
#pragma once

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <iostream>
#include <map>
#include <mutex>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/process.h"
#include "wait_until.h"

namespace pelk::test {

/// How a run of the program ended and what it printed.
struct RunResult {
  int code = -1;  // exit code, or -1 when it did not end in time or was killed
  std::string out;
  std::string err;
};

/// Environment overrides for a child: a value sets, none removes.
using EnvChanges = std::map<std::string, std::optional<std::string>>;

inline std::vector<std::string> child_env(const EnvChanges& changes) {
  auto env = environment_map();
  for (const auto& [k, v] : changes) {
    if (v) env[k] = *v;
    else env.erase(k);
  }
  return environment_list(env);
}

/// Reads what is there on `fd` until `until(buf)` is true, the fd ends, or the time runs out.
template <class Pred>
inline bool read_until(int fd, std::string& buf, int timeout_ms, Pred until) {
  int64_t end = steady_ms() + timeout_ms;
  while (!until(buf)) {
    int64_t left = end - steady_ms();
    if (left <= 0) return false;
    pollfd p{fd, POLLIN, 0};
    int r = ::poll(&p, 1, static_cast<int>(left));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    char tmp[4096];
    ssize_t n = ::read(fd, tmp, sizeof tmp);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return until(buf);
    buf.append(tmp, static_cast<size_t>(n));
  }
  return true;
}

/// A child that exits before reading its input must fail the write, not end the test.
inline void ignore_sigpipe() { ::signal(SIGPIPE, SIG_IGN); }

/// Runs `pelk args...` to its end with the given standard input (closed after it).
inline RunResult run_pelk(const std::vector<std::string>& args, const EnvChanges& env = {},
                          const std::string& input = "", int timeout_ms = kEventWaitMs,
                          const std::optional<std::string>& cwd = std::nullopt) {
  ignore_sigpipe();
  SpawnOptions o;
  o.argv = {PELK_BIN};
  o.argv.insert(o.argv.end(), args.begin(), args.end());
  o.env = child_env(env);
  o.cwd = cwd;
  o.pipe_stdin = o.pipe_stdout = o.pipe_stderr = true;
  RunResult r;
  auto out = run_process(o, input, timeout_ms);
  if (!out) return r;
  r.code = out->timed_out ? -1 : out->status.code;
  r.out = out->out;
  r.err = out->err;
  return r;
}

/// Whether an Engine going now prints its standard error.
inline bool engine_err_wanted() {
  if (std::getenv("PELK_SHOW_ENGINE_ERR")) return true;
#ifdef GOOGLETEST_INCLUDE_GTEST_GTEST_H_
  return ::testing::Test::HasFailure();
#else
  return false;
#endif
}

/// A running `pelk serve`. The destructor kills it when it still runs.
class Engine {
 public:
  /// Starts `pelk serve <args>` with piped standard streams; `runner`, when
  /// given, is the command that starts it (setpriv for another user).
  explicit Engine(const std::vector<std::string>& serve_args, const EnvChanges& env = {},
                  const std::vector<std::string>& runner = {}) {
    ignore_sigpipe();
    SpawnOptions o;
    o.argv = runner;
    o.argv.insert(o.argv.end(), {PELK_BIN, "serve"});
    o.argv.insert(o.argv.end(), serve_args.begin(), serve_args.end());
    o.env = child_env(env);
    o.pipe_stdin = o.pipe_stdout = o.pipe_stderr = true;
    auto c = spawn_process(o);
    if (c) child_ = *c;
    if (child_.err_fd >= 0) err_reader_ = std::thread([this] { read_err(); });
  }
  ~Engine() {
    if (child_.pid > 0 && !exit_) {
      ::kill(child_.pid, SIGKILL);
      wait_exit(5000);
    }
    stop_err_reader();
    if (child_.pid > 0 && engine_err_wanted())
      std::cerr << "--- standard error of pelk " << child_.pid << " ---\n" << err_ << "--- end of it ---\n";
    for (int fd : {child_.in_fd, child_.out_fd, child_.err_fd})
      if (fd >= 0) ::close(fd);
  }
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  bool started() const { return child_.pid > 0; }
  pid_t pid() const { return child_.pid; }

  /// Waits for the announce line; true when it came and was read.
  bool wait_up(int timeout_ms = kEventWaitMs) {
    read_until(child_.out_fd, out_, timeout_ms, [](const std::string& b) { return b.find('\n') != std::string::npos; });
    std::smatch m;
    static const std::regex line(R"(^PELK engine up: http://([^:/]+):(\d+)/#token=(\S+)\n)");
    if (!std::regex_search(out_, m, line)) return false;
    host_ = m[1];
    port_ = static_cast<uint16_t>(std::stoi(m[2]));
    token_ = m[3];
    return true;
  }
  const std::string& host() const { return host_; }
  uint16_t port() const { return port_; }
  const std::string& token() const { return token_; }
  /// Everything read from standard output so far.
  const std::string& out() const { return out_; }

  /// Ends the engine's standard input (its lifeline).
  void close_stdin() {
    if (child_.in_fd >= 0) ::close(child_.in_fd);
    child_.in_fd = -1;
  }
  /// Sends a signal to the engine.
  void signal(int sig) { ::kill(child_.pid, sig); }

  /// Waits for the exit; the code, or none when it did not end in time. Reads
  /// the rest of standard output and error on the way.
  std::optional<int> wait_exit(int timeout_ms = kEventWaitMs) {
    if (exit_) return exit_;
    int64_t end = steady_ms() + timeout_ms;
    for (;;) {
      int st = 0;
      pid_t r = ::waitpid(child_.pid, &st, WNOHANG);
      if (r == child_.pid) {
        exit_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
        drain();
        return exit_;
      }
      if (steady_ms() >= end) return std::nullopt;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  /// Standard error, complete once the engine has exited.
  const std::string& err() const { return err_; }
  /// Standard error read so far.
  std::string err_so_far() {
    std::lock_guard<std::mutex> g(err_m_);
    return err_read_;
  }
  /// True when the engine is still running after `ms` milliseconds.
  bool still_running_after(int ms) { return !wait_exit(ms).has_value(); }

 private:
  void drain() {
    read_until(child_.out_fd, out_, 2000, [](const std::string&) { return false; });
    // What a child of the engine keeps open ends no later than this.
    for (int64_t end = steady_ms() + 2000; !err_ended_ && steady_ms() < end;)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    stop_err_reader();
  }
  // Reads standard error to its end, or until told to stop.
  void read_err() {
    char tmp[4096];
    while (!err_stop_) {
      pollfd p{child_.err_fd, POLLIN, 0};
      int r = ::poll(&p, 1, 50);
      if (r < 0 && errno != EINTR) break;
      if (r <= 0) continue;
      ssize_t n = ::read(child_.err_fd, tmp, sizeof tmp);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      std::lock_guard<std::mutex> g(err_m_);
      err_read_.append(tmp, static_cast<size_t>(n));
    }
    err_ended_ = true;
  }
  void stop_err_reader() {
    if (!err_reader_.joinable()) return;
    err_stop_ = true;
    err_reader_.join();
    err_ = err_so_far();
  }
  Child child_;
  std::string out_, err_;
  std::thread err_reader_;
  std::mutex err_m_;
  std::string err_read_;  // guarded by err_m_
  std::atomic<bool> err_stop_{false}, err_ended_{false};
  std::string host_, token_;
  uint16_t port_ = 0;
  std::optional<int> exit_;
};

}  // namespace pelk::test
