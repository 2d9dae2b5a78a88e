#include "base/agent_process.h"

#include <signal.h>

#include <map>
#include <vector>

#include "base/orphans.h"
#include "base/process_tree.h"

namespace pelk {

namespace {

// The agents not yet reaped. Never destroyed, so it is usable at exit.
Mutex g_registry_mutex;
std::map<const AgentProcess*, std::weak_ptr<AgentProcess>>& registry() REQUIRES(g_registry_mutex) {
  static auto* r = new std::map<const AgentProcess*, std::weak_ptr<AgentProcess>>();
  return *r;
}

void unregister(const AgentProcess* p) {
  MutexLock g(g_registry_mutex);
  registry().erase(p);
}

}  // namespace

void ignore_sigpipe() {
  static std::once_flag once;
  std::call_once(once, [] { ::signal(SIGPIPE, SIG_IGN); });
}

std::shared_ptr<AgentProcess> AgentProcess::adopt(pid_t pid) {
  auto p = std::make_shared<AgentProcess>(pid);
  MutexLock g(g_registry_mutex);
  registry()[p.get()] = p;
  return p;
}

AgentProcess::~AgentProcess() { kill_and_reap(); }

void AgentProcess::stop() {
  MutexLock g(m_);
  if (reaped_) return;
  stopped_ = true;
  kill_tree(pid_, true);
}

bool AgentProcess::stopped() const {
  MutexLock g(m_);
  return stopped_;
}

ExitStatus AgentProcess::reap_locked(bool kill_first) {
  if (reaped_) return status_;
  // Everything the agent started goes with it, whatever session it moved to.
  // A zombie keeps its process group alive, so the group id is still ours.
  kill_tree(pid_, kill_first);
  ::kill(-pid_, SIGKILL);
  status_ = wait_process(pid_);
  reaped_ = true;
  unregister(this);
  // What it left running (an agent that ended by itself hands its tree on)
  // now belongs to the engine, which ends it.
  end_orphans();
  return status_;
}

ExitStatus AgentProcess::kill_and_reap() {
  MutexLock g(m_);
  return reap_locked(true);
}

ExitStatus AgentProcess::reap_after_exit() {
  MutexLock g(m_);
  return reap_locked(false);
}

void kill_all_agents() {
  std::vector<std::shared_ptr<AgentProcess>> all;
  {
    MutexLock g(g_registry_mutex);
    for (auto& [raw, weak] : registry())
      if (auto p = weak.lock()) all.push_back(std::move(p));
  }
  // Stopped, not ended by themselves: what they were given is nobody's to
  // hand on.
  for (auto& p : all) {
    p->stop();
    p->kill_and_reap();
  }
}

size_t live_agent_count() {
  MutexLock g(g_registry_mutex);
  return registry().size();
}

}  // namespace pelk
