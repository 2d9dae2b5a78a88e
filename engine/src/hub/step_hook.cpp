/*
 * Holds one test hook for the whole process; an atomic flag lets run_step_hook skip the mutex when
 * none is set.
 */
#include "hub/step_hook.h"

#include "base/mutex.h"

#include <atomic>
#include <memory>
#include <mutex>

namespace pelk {

namespace {

Mutex g_hook_mutex;
std::shared_ptr<const StepHook> g_hook GUARDED_BY(g_hook_mutex);
std::atomic<bool> g_hook_set{false};     // a hook is there: the common case takes no lock

}  // namespace

void set_step_hook(StepHook hook) {
  MutexLock g(g_hook_mutex);
  g_hook = hook ? std::make_shared<const StepHook>(std::move(hook)) : nullptr;
  g_hook_set = g_hook != nullptr;
}

void run_step_hook(StepPoint point, const std::string& member_id) {
  if (!g_hook_set.load(std::memory_order_acquire)) return;
  std::shared_ptr<const StepHook> hook;
  {
    MutexLock g(g_hook_mutex);
    hook = g_hook;
  }
  // The hook is copied under the mutex but called after it, so a hook may call set_step_hook
  // without deadlock.
  if (hook) (*hook)(point, member_id);
}

}  // namespace pelk
