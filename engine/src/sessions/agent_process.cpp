/*
 * Tracks agent child processes so that each is killed and waited for once. Every AgentProcess adds
 * itself to a process-wide set when built and leaves it when destroyed, after killing and reaping.
 * kill_all_agents walks that set. The per-object mutex lets stop, kill_and_reap and
 * reap_after_exit agree on whether the child has been reaped.
 */
#include "sessions/agent_process.h"

#include <signal.h>
#include <sys/wait.h>

#include <cerrno>
#include <set>
#include <vector>

namespace pelk {

namespace {

std::mutex g_registry_mutex;
std::set<AgentProcess*>& registry() {
  static auto* r = new std::set<AgentProcess*>();  // never destroyed: usable at exit
  return *r;
}

// waitpid is called with no options, so only an exit or a signal reaches here, and each sets one
// field.
ExitStatus decode(int st) {
  ExitStatus es;
  if (WIFEXITED(st)) es.code = WEXITSTATUS(st);
  if (WIFSIGNALED(st)) es.signal = WTERMSIG(st);
  return es;
}

}  // namespace

void ignore_sigpipe() {
  static std::once_flag once;
  std::call_once(once, [] { ::signal(SIGPIPE, SIG_IGN); });
}

AgentProcess::AgentProcess(pid_t pid) : pid_(pid) {
  std::lock_guard<std::mutex> g(g_registry_mutex);
  registry().insert(this);
}

AgentProcess::~AgentProcess() {
  kill_and_reap();
  std::lock_guard<std::mutex> g(g_registry_mutex);
  registry().erase(this);
}

void AgentProcess::stop() {
  std::lock_guard<std::mutex> g(m_);
  // After reaping, the pid may belong to another process, so no signal is sent.
  if (reaped_) return;
  stopped_ = true;
  ::kill(-pid_, SIGKILL);
  ::kill(pid_, SIGKILL);
}

bool AgentProcess::stopped() const {
  std::lock_guard<std::mutex> g(m_);
  return stopped_;
}

ExitStatus AgentProcess::reap_locked(bool kill_first) {
  if (reaped_) return status_;
  // A zombie keeps its process group alive, so the group id is still ours.
  if (kill_first) ::kill(pid_, SIGKILL);
  ::kill(-pid_, SIGKILL);
  int st = 0;
  pid_t r;
  do {
    r = ::waitpid(pid_, &st, 0);
  } while (r < 0 && errno == EINTR);
  // If waitpid fails for any reason other than EINTR, the status keeps its defaults. The child
  // still counts as reaped, so later calls return at once.
  status_ = r == pid_ ? decode(st) : ExitStatus{};
  reaped_ = true;
  return status_;
}

ExitStatus AgentProcess::kill_and_reap() {
  std::lock_guard<std::mutex> g(m_);
  return reap_locked(true);
}

ExitStatus AgentProcess::reap_after_exit() {
  std::lock_guard<std::mutex> g(m_);
  return reap_locked(false);
}

void kill_all_agents() {
  std::vector<AgentProcess*> all;
  {
    std::lock_guard<std::mutex> g(g_registry_mutex);
    all.assign(registry().begin(), registry().end());
    // Reaping under the registry lock keeps every process alive meanwhile:
    // a destructor waits here before it unregisters.
    for (auto* p : all) p->kill_and_reap();
  }
}

// Counts objects not yet destroyed, including those already reaped.
size_t live_agent_count() {
  std::lock_guard<std::mutex> g(g_registry_mutex);
  return registry().size();
}

}  // namespace pelk
