// A started agent process as the engine tracks it: its pid and process
// group, whether it has been reaped, and whether the engine stopped it. Every
// live agent is in one registry so that the engine can kill them all when it
// shuts down.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/mutex.h"
#include "base/process.h"

namespace pelk {

/// One agent process. Signals go to its process group only while it has not
/// been reaped, so a reused pid is never hit.
class AgentProcess {
 public:
  /// Takes over a started child (in its own process group) and registers it
  /// until it has been reaped.
  static std::shared_ptr<AgentProcess> adopt(pid_t pid);
  explicit AgentProcess(pid_t pid) : pid_(pid) {}
  ~AgentProcess();
  AgentProcess(const AgentProcess&) = delete;
  AgentProcess& operator=(const AgentProcess&) = delete;

  pid_t pid() const { return pid_; }

  /// Kills the process, every process it started (whatever session or group
  /// that moved to) and its group with SIGKILL, and marks it stopped (unless
  /// it was already reaped). Safe from any thread, any number of times.
  void stop();
  /// True once stop() has been called before the process was reaped.
  bool stopped() const;

  /// Kills the process with its tree and group and reaps it (blocking until
  /// it has ended); gives how it ended. Later calls give the same.
  ExitStatus kill_and_reap();
  /// Reaps the process once it has ended by itself, after killing the rest of
  /// its group (grandchildren that hold its pipes) and what it left running.
  ExitStatus reap_after_exit();

  // Set by the output reader: the process has written its "init" line.
  std::atomic<bool> saw_init{false};
  // The session id the process was started to resume, if any.
  std::optional<std::string> resumed;

 private:
  ExitStatus reap_locked(bool kill_first) REQUIRES(m_);

  const pid_t pid_;
  mutable Mutex m_;
  bool reaped_ GUARDED_BY(m_) = false;
  bool stopped_ GUARDED_BY(m_) = false;
  ExitStatus status_ GUARDED_BY(m_);
};

/// The owner's sending end of the stop signal. Firing it, or dropping the
/// last copy without firing, stops the process (it is killed; its exit watch
/// then ends).
class StopSender {
 public:
  explicit StopSender(std::shared_ptr<AgentProcess> p) : h_(std::make_shared<Holder>(std::move(p))) {}
  /// Stops the process; later calls do nothing.
  void fire() {
    if (auto h = std::move(h_)) h->p->stop();
  }

 private:
  struct Holder {
    explicit Holder(std::shared_ptr<AgentProcess> proc) : p(std::move(proc)) {}
    ~Holder() { p->stop(); }
    std::shared_ptr<AgentProcess> p;
  };
  std::shared_ptr<Holder> h_;
};

/// Kills every agent process the engine started that is still running, with
/// its tree and group, marks them stopped and reaps them. For the engine's
/// shutdown; safe to call from any thread, also when no agent ever ran.
void kill_all_agents();

/// The number of agent processes not yet reaped.
size_t live_agent_count();

/// Makes sure a write to a closed pipe gives an error instead of ending the engine.
void ignore_sigpipe();

}  // namespace pelk
