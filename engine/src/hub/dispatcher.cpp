/*
 * Keeps the dispatch hook in the run time and posts it as blocking work.
 */
#include "hub/dispatcher.h"

#include "hub/blocking_work.h"
#include "hub/hub.h"
#include "hub/run_time.h"

namespace pelk {

void set_dispatcher(Hub& hub, std::function<void(Hub&)> fn) { hub.run_time->dispatcher.set(std::move(fn)); }

void request_dispatch(Hub& hub) {
  std::function<void(Hub&)> fn = hub.run_time->dispatcher.get();
  if (!fn) return;
  // The captured shared_from_this keeps the hub alive until the posted job runs.
  post_blocking(hub, [self = hub.shared_from_this(), fn = std::move(fn)] { fn(*self); });
}

}  // namespace pelk
