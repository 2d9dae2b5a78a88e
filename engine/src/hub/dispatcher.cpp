#include "hub/dispatcher.h"

#include <boost/asio/post.hpp>

#include "hub/hub.h"
#include "hub/run_time.h"

namespace pelk {

void set_dispatcher(Hub& hub, std::function<void(Hub&)> fn) { hub.run_time->dispatcher.set(std::move(fn)); }

void request_dispatch(Hub& hub) {
  std::optional<boost::asio::any_io_executor> ex = hub.run_time->executor.get();
  std::function<void(Hub&)> fn = hub.run_time->dispatcher.get();
  if (!ex || !fn) return;
  boost::asio::post(*ex, [self = hub.shared_from_this(), fn = std::move(fn)] { fn(*self); });
}

}  // namespace pelk
