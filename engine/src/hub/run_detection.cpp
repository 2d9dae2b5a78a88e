/*
 * Runs detection through one SerialRunner per hub, kept in a process-wide map of weak pointers, so
 * a runner lives only while a queued request holds it.
 */
#include "hub/run_detection.h"

#include <map>
#include <mutex>

#include "base/json.h"
#include "base/mutex.h"
#include "detect/detection.h"
#include "detect/serial_runner.h"
#include "hub/guarded.h"
#include "hub/hub.h"
#include "workspaces/sandbox.h"

namespace pelk {
namespace {

// The runner of each hub that has one running; it lives while it runs.
Mutex g_runners_mutex;
std::map<const Hub*, std::weak_ptr<SerialRunner>> g_runners GUARDED_BY(g_runners_mutex);

std::shared_ptr<SerialRunner> runner_for(const Hub* hub) {
  MutexLock g(g_runners_mutex);
  // Expired runners are swept on every call, so the map never keeps a hub whose runner has
  // finished.
  for (auto it = g_runners.begin(); it != g_runners.end();)
    it = it->second.expired() ? g_runners.erase(it) : std::next(it);
  auto& slot = g_runners[hub];
  auto r = slot.lock();
  if (!r) {
    r = std::make_shared<SerialRunner>();
    slot = r;
  }
  return r;
}

}  // namespace

void run_detection(const std::shared_ptr<Hub>& hub) {
  auto report = detect_all(hub->data_dir, sandbox_ok());
  // A run that gives no report leaves the stored state and the event untouched.
  if (!report) return;
  Json j = to_json(*report);
  hub->detect.set(j);
  hub->emit(Event::detect, std::move(j));
}

void start_detection(const std::shared_ptr<Hub>& hub) {
  runner_for(hub.get())->request([hub] { run_detection(hub); });
}

}  // namespace pelk
