// The page commands of self-update: app_version, update_check, update_install
// and update_progress, with the shared download progress and the last failure.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/result.h"
#include "update/updater.h"

namespace pelk::update {

/// Download progress as the page sees it. Guarded by its own lock.
struct Progress {
  uint64_t done = 0;
  std::optional<uint64_t> total;
  const char* phase = "";  // "", "downloading" or "installing"
};

/// What the update commands need of the shell around them.
struct ShellHooks {
  std::function<void()> stop_engine;   // blocks until the engine is down (about 3 s at most)
  std::function<void()> start_engine;  // starts the engine again on a thread of its own
  // Replaces this process with the new program. A real exec returns only when it
  // failed, with the reason; none means the new program is running.
  std::function<std::optional<std::string>(const std::filesystem::path& program)> exec_program;
  std::filesystem::path app_dir;  // the folder that holds pelk_desktop, pelk and ui/
  std::function<void(const std::string& entry)> after_swap;  // after each entry swapped in (may be empty)
};

/// Runs the update commands. Thread-safe; one instance per shell.
class UpdateService {
 public:
  UpdateService(UpdateSettings settings, std::string running_version, ShellHooks hooks);

  /// {"failed", "updates", "version"}; reports a stored install failure once.
  Json app_version();
  /// null, or {"current", "date", "notes", "version"} for a newer release.
  Result<Json> update_check();
  /// Downloads, verifies and installs the newer release, then runs it in place
  /// of this process, so in practice it answers only on failure. Blocks: run it
  /// on a worker thread.
  Result<Json> update_install();
  /// {"done", "phase", "total"}.
  Json update_progress();
  /// Keeps `message` as the last failure, for the next app_version.
  void note_failure(std::string message);

 private:
  void set_progress(uint64_t done, std::optional<uint64_t> total, const char* phase);
  Result<Json> install_locked();

  UpdateSettings settings_;
  std::string running_;
  ShellHooks hooks_;
  std::mutex progress_mutex_;
  Progress progress_;  // GUARDED_BY(progress_mutex_)
  std::mutex failed_mutex_;
  std::optional<std::string> failed_;  // GUARDED_BY(failed_mutex_)
  std::atomic<bool> installing_{false};
};

/// Replaces this process with `program`, run with no arguments (argv[0] is the
/// program's path); gives the reason when exec fails.
std::string exec_self(const std::filesystem::path& program);

}  // namespace pelk::update
