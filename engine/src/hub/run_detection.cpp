#include "hub/run_detection.h"

#include <map>
#include <mutex>

#include "detect/detection.h"
#include "detect/serial_runner.h"
#include "hub/hub.h"
#include "workspaces/sandbox.h"

namespace pelk {
namespace {

// The runner of each hub that has one running; it lives while it runs.
std::shared_ptr<SerialRunner> runner_for(const Hub* hub) {
  static std::mutex m;
  static std::map<const Hub*, std::weak_ptr<SerialRunner>> runners;
  std::lock_guard g(m);
  for (auto it = runners.begin(); it != runners.end();)
    it = it->second.expired() ? runners.erase(it) : std::next(it);
  auto& slot = runners[hub];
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
  if (!report) return;
  Json j = to_json(*report);
  hub->detect.set(j);
  hub->emit("detect", std::move(j));
}

void start_detection(const std::shared_ptr<Hub>& hub) {
  runner_for(hub.get())->request([hub] { run_detection(hub); });
}

}  // namespace pelk
