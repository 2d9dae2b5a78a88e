// The engine supervisor: starts the engine with up to three attempts, learns
// its address, sends window main there, restarts an engine that stopped by
// itself (at most three times in five minutes) and stops it on the way out.
#pragma once

#include <cstdint>
#include <deque>
#include <string>

#include "shell/shell.h"

namespace pelk {

/// Body of one start thread; returns at once while another start runs.
void start_engine(Shell& shell);

/// Starts start_engine on a new thread of its own (not joined).
void spawn_start_engine(Shell& shell);

/// Body of the watcher thread; never returns.
void watch_engine(Shell& shell);

/// Stops a held engine: closes its lifeline, waits for it, ends it when it is
/// still running after the grace time.
void stop_engine(Shell& shell);

/// True while the engine that announced itself last is held and its process
/// has not ended. Takes engine_mu for a moment: any thread.
bool engine_alive(Shell& shell);

/// The page command: starts the engine unless one is held; while one runs,
/// loads its page in window main when that shows the boot page.
void engine_retry(Shell& shell);

/// The watcher's restart stamps (steady milliseconds), one per automatic restart.
class RestartStamps {
 public:
  explicit RestartStamps(int64_t window_ms) : window_ms_(window_ms) {}
  /// Drops the stamps `window_ms` old or older; returns how many remain.
  size_t prune(int64_t now_ms);
  void add(int64_t now_ms) { stamps_.push_back(now_ms); }

 private:
  int64_t window_ms_;
  std::deque<int64_t> stamps_;
};

/// "[shell] the engine stopped by itself (<status>); <n> restart(s) in the last 5 minutes\n".
std::string restart_line(const std::string& status, size_t restarts);

/// The failure text after the watcher gave up.
std::string give_up_text(const std::string& status);

/// The failure text after the last failed start attempt.
std::string start_failure_text(const std::string& reason);

}  // namespace pelk
