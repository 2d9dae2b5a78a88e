#include "shell/engine_supervisor.h"

#include <glib-unix.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <thread>

#include "base/clock.h"
#include "base/process.h"
#include "base/text.h"
#include "shell/engine_address.h"
#include "shell/engine_listener.h"
#include "shell/engine_log.h"
#include "shell/engine_page_check.h"
#include "shell/failure_page.h"
#include "shell/main_thread.h"
#include "shell/own_pages.h"
#include "shell/page_recovery.h"
#include "shell/paths.h"
#include "shell/trace.h"
#include "shell/update_trial.h"
#include "shell/windows.h"

namespace pelk {

RunningEngine::~RunningEngine() { close_lifeline(); }

void RunningEngine::close_lifeline() {
  if (lifeline >= 0) ::close(lifeline);
  lifeline = -1;
}

namespace {

void sleep_ms(int64_t ms) {
  if (ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

void shell_stderr(const std::string& line) {
  std::string s = line + "\n";
  write_all(2, s);
}

// The one hand-over from the output pump to start_engine: at most one address,
// or the news that the output ended first.
struct UrlChannel {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<std::string> url;  // GUARDED_BY(mu)
  bool closed = false;             // GUARDED_BY(mu)

  void send(std::string u) {
    std::lock_guard<std::mutex> lock(mu);
    if (!closed && !url) url = std::move(u);
    closed = true;
    cv.notify_all();
  }
  void close() {
    std::lock_guard<std::mutex> lock(mu);
    closed = true;
    cv.notify_all();
  }
  /// The address, or none when the output ended or the time ran out.
  std::optional<std::string> receive(int64_t timeout_ms) {
    std::unique_lock<std::mutex> lock(mu);
    cv.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] { return closed; });
    return url;
  }
};

// Reads the engine's standard output line by line: the announce line goes to
// start_engine, every other line to the log.
void pump_engine_output(std::shared_ptr<UrlChannel> channel, int log_fd, int out_fd) {
  std::string pending;
  char buf[8192];
  bool sender_held = true;
  auto take_line = [&](std::string line) -> bool {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (!valid_utf8(line)) return false;
    if (sender_held) {
      if (auto address = announced_address(line)) {
        channel->send(*address);
        sender_held = false;
        return true;
      }
    }
    line += '\n';
    write_all(log_fd, line);
    return true;
  };
  bool go = true;
  while (go) {
    ssize_t n = ::read(out_fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (!pending.empty()) take_line(std::move(pending));
      break;
    }
    pending.append(buf, static_cast<size_t>(n));
    size_t nl;
    while ((nl = pending.find('\n')) != std::string::npos) {
      std::string line = pending.substr(0, nl);
      pending.erase(0, nl + 1);
      if (!take_line(std::move(line))) {
        go = false;
        break;
      }
    }
  }
  ::close(out_fd);
  channel->close();
  ::close(log_fd);
}

// Ends a half-started engine and makes the attempt's error text.
std::string fail_start(const std::string& log_path, std::unique_ptr<RunningEngine> engine, const std::string& reason) {
  engine->process->kill();
  engine->process->wait();
  engine.reset();
  return reason + " See " + log_path;
}

bool port_answers(uint16_t port) {
  int fd = connect_loopback(port);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

struct Started {
  std::unique_ptr<RunningEngine> engine;
  std::string address;
  uint16_t port = 0;
  int listener = -1;  // the shell's copy of the engine's listening socket, or -1
};

void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

Result<Started> attempt(Shell& shell, const EnginePaths& paths) {
  const Timings& t = shell.timings;
  if (auto made = make_data_folder(paths.data); !made) return made.error();
  std::string log_path = paths.log();
  auto log = open_log_for_append(log_path);
  if (!log) return log.error();
  SpawnOptions opts;
  opts.argv = {paths.program, "serve", "--exit-with-stdin", "--port", "0", "--data", paths.data, "--ui", paths.ui};
  opts.pipe_stdin = true;
  opts.pipe_stdout = true;
  opts.stderr_fd = *log;  // the engine's standard error lands in the log
  auto child = spawn_process(opts);
  if (!child) {
    ::close(*log);
    return Error("Couldn't start the engine at " + paths.program + ": " + child.error().full());
  }
  auto process = EngineProcess::adopt(child->pid);
  if (!process) {
    ::close(*log);
    if (child->in_fd >= 0) ::close(child->in_fd);
    if (child->out_fd >= 0) ::close(child->out_fd);
    return Error("Couldn't start the engine at " + paths.program + ": " + process.error().full());
  }
  auto engine = std::make_unique<RunningEngine>();
  engine->process.reset(*process);
  engine->lifeline = child->in_fd;
  trace("engine started " + std::to_string(child->pid));

  auto channel = std::make_shared<UrlChannel>();
  std::thread(pump_engine_output, channel, *log, child->out_fd).detach();

  auto address = channel->receive(t.announce_ms);
  if (!address) return Error(fail_start(log_path, std::move(engine), "The engine didn't come up."));
  if (size_t at = address->find("#token="); at != std::string::npos) trace_secret(address->substr(at + 7));
  auto port = local_engine_port(*address);
  if (!port) {
    return Error(fail_start(log_path, std::move(engine), "The engine gave an address that isn't on this machine."));
  }
  std::string url_error;
  auto parsed = parse_url(*address, &url_error);
  if (!parsed) {
    // Passing the host check is not enough: an address that does not parse
    // could never be shown, so it fails this attempt.
    shell_stderr("bad engine url: " + url_error);
    return Error(fail_start(log_path, std::move(engine), "The engine gave an address that isn't a valid URL."));
  }
  int64_t deadline = steady_ms() + t.probe_ms;
  while (true) {
    if (engine->process->ended()) {
      return Error(fail_start(log_path, std::move(engine),
                              "The engine stopped right after opening port " + std::to_string(*port) + "."));
    }
    if (port_answers(*port)) break;
    if (steady_ms() > deadline) {
      return Error(fail_start(log_path, std::move(engine),
                              "The engine never answered on port " + std::to_string(*port) + "."));
    }
    sleep_ms(t.probe_step_ms);
  }
  int listener = copy_engine_listener(*engine->process, *port);
  if (listener < 0) trace("engine port not held");
  return Started{std::move(engine), *parsed, *port, listener};  // the window goes to the address as parsed
}

// Closes the lifeline of an engine and waits for it; ends it when it is still
// running after the grace time.
void stop_running(const Timings& t, std::unique_ptr<RunningEngine> engine) {
  engine->close_lifeline();
  int64_t deadline = steady_ms() + t.stop_ms;
  while (true) {
    if (engine->process->ended()) break;
    if (steady_ms() >= deadline) {
      engine->process->kill();
      engine->process->wait();
      trace("engine killed");
      break;
    }
    sleep_ms(t.stop_step_ms);
  }
}

// A failed start as the shell tells it: one line for its standard error, and
// the boot page's text.
struct StartFailure {
  std::string line;
  std::string page;
};

// The failure when the started engine can't show its web interface: "/"
// answers an error. None when it answers, or gives no answer to go by.
std::optional<StartFailure> page_problem(const Shell& shell, const EnginePaths& paths, uint16_t port) {
  auto status = engine_page_status(port, shell.timings.probe_ms);
  if (!status || status->code < 400) return std::nullopt;
  std::error_code ec;
  bool ui_exists = std::filesystem::is_directory(paths.ui, ec);
  return StartFailure{page_failure_line(*status, paths.ui, ui_exists),
                      page_failure_text(*status, paths.ui, ui_exists)};
}

// Puts a failed start on the shell's standard error, as one line, and on the
// boot page, and shows the main window.
void report_start_failure(Shell& shell, const StartFailure& failure) {
  shell_stderr(failure.line);
  show_failure(shell, failure.page);
  reveal_failure(shell);
}

// The watch on one engine's process: its own descriptor, closed with the watch.
struct ExitWatch {
  Shell* shell;
  int fd;
};

// The engine's process has ended: its address is foreign from now on. A page
// of it still running in window main is ended at once (what it sends in the
// meantime waits at the port the shell holds, or reaches whatever took the
// port when it could not be held), and the boot page takes its place until a
// new engine has announced itself. Main loop.
gboolean on_engine_exit(gint, GIOCondition, gpointer data) {
  Shell& shell = *static_cast<ExitWatch*>(data)->shell;
  trace("engine ended");
  WebKitWebView* view = shell.main_view;
  const char* uri = view ? webkit_web_view_get_uri(view) : nullptr;
  if (uri && !is_own_page(uri) && !engine_alive(shell)) {
    webkit_web_view_terminate_web_process(view);
    webkit_web_view_load_uri(view, own_page_address("index.html").c_str());
  }
  return G_SOURCE_REMOVE;
}

// Watches an engine's process from the main loop. REQUIRES: main loop.
void watch_exit(Shell& shell, EngineProcess& process) {
  int fd = process.watch_fd();
  if (fd < 0) return;  // the checks at each navigation and call still hold
  auto* watch = new ExitWatch{&shell, fd};
  g_unix_fd_add_full(G_PRIORITY_HIGH, fd, G_IO_IN, on_engine_exit, watch, [](gpointer p) {
    auto* w = static_cast<ExitWatch*>(p);
    ::close(w->fd);
    delete w;
  });
}

// Keeps `engine_starting` true for the life of one start.
struct StartingGuard {
  std::atomic<bool>& flag;
  ~StartingGuard() { flag.store(false); }
};

}  // namespace

std::string restart_line(const std::string& status, size_t restarts) {
  return "[shell] the engine stopped by itself (" + status + "); " + std::to_string(restarts) +
         " restart(s) in the last 5 minutes\n";
}

std::string give_up_text(const std::string& status) {
  return "The engine keeps stopping (" + status +
         "), 3 times in five minutes, so PELK has stopped restarting it.\n\nTry again, or open the log to see why.";
}

std::string start_failure_text(const std::string& reason) {
  return "The engine wouldn't start.\n\n" + reason + "\n\nTry again, or open the log to see why.";
}

size_t RestartStamps::prune(int64_t now_ms) {
  while (!stamps_.empty() && now_ms - stamps_.front() >= window_ms_) stamps_.pop_front();
  return stamps_.size();
}

void start_engine(Shell& shell) {
  if (shell.engine_starting.exchange(true)) return;
  StartingGuard guard{shell.engine_starting};
  trace("start");
  std::optional<Started> started;
  std::string reason;
  auto paths = engine_paths();
  if (!paths) {
    reason = paths.error().full();
  } else {
    for (int i = 0; i < 3 && !started; ++i) {
      auto r = attempt(shell, *paths);
      if (r.ok()) {
        started = std::move(r.value());
      } else {
        reason = r.error().full();
        trace("attempt failed " + reason);
      }
    }
  }
  if (started) {
    update_started(shell);  // a new release's engine announced itself
    if (auto problem = page_problem(shell, *paths, started->port)) {
      trace("engine page refused");
      close_fd(started->listener);
      stop_running(shell.timings, std::move(started->engine));
      report_start_failure(shell, *problem);
      return;
    }
  }
  bool has_main = false;
  on_main_wait([&] {
    has_main = shell.main != nullptr;
    if (!started) return;
    if (!has_main) {
      close_fd(started->listener);
      return;
    }
    watch_exit(shell, *started->engine->process);
    // The port of the engine before is let go only now that a new one has
    // announced itself: none of its pages is left to use it.
    close_fd(shell.engine_listener);
    shell.engine_listener = started->listener;
    {
      std::lock_guard<std::mutex> lock(shell.engine_mu);
      shell.engine = std::move(started->engine);
    }
    shell.engine_port.store(started->port);
    shell.engine_origin = url_origin(started->address).value_or("");
    shell.engine_origins.push_back(shell.engine_origin);
    shell.engine_address = started->address;
    forget_failure();  // from now on a failure is this engine's, or a new start's
    trace("navigate " + started->address);
    webkit_web_view_load_uri(shell.main_view, started->address.c_str());
  });
  if (!has_main || started) return;  // without window main a started engine ends through its lifeline
  update_failed_to_start(shell);      // a new release whose engine won't start gives way to the old one
  report_start_failure(shell, StartFailure{reason, start_failure_text(reason)});
}

void spawn_start_engine(Shell& shell) {
  std::thread([&shell] { start_engine(shell); }).detach();
}

void watch_engine(Shell& shell) {
  RestartStamps stamps(shell.timings.restart_window_ms);
  while (true) {
    sleep_ms(shell.timings.watch_ms);
    std::unique_ptr<RunningEngine> ended;
    {
      std::lock_guard<std::mutex> lock(shell.engine_mu);
      if (shell.engine && shell.engine->process->ended()) ended = std::move(shell.engine);
    }
    if (!ended) continue;
    std::string status = ended->process->status().value_or(ExitStatus{}).describe();
    ended.reset();
    size_t restarts = stamps.prune(steady_ms());
    trace("engine stopped " + status);
    if (auto paths = engine_paths()) append_to_existing_log(paths->log(), restart_line(status, restarts));
    if (restarts >= 3) {
      show_failure(shell, give_up_text(status));
      reveal_failure(shell);
      continue;
    }
    stamps.add(steady_ms());
    spawn_start_engine(shell);
  }
}

void stop_engine(Shell& shell) {
  std::unique_ptr<RunningEngine> engine;
  {
    std::lock_guard<std::mutex> lock(shell.engine_mu);
    engine = std::move(shell.engine);
  }
  if (!engine) return;
  trace("stop");
  stop_running(shell.timings, std::move(engine));
}

bool engine_alive(Shell& shell) {
  std::lock_guard<std::mutex> lock(shell.engine_mu);
  return shell.engine && !shell.engine->process->ended();
}

void engine_retry(Shell& shell) {
  bool held;
  {
    std::lock_guard<std::mutex> lock(shell.engine_mu);
    held = shell.engine != nullptr;
  }
  if (!held) {
    spawn_start_engine(shell);
    return;
  }
  // The boot page offers this while an engine runs once that engine's page kept stopping.
  on_main([&shell] { retry_engine_page(shell); });
}

}  // namespace pelk
