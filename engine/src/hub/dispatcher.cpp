#include "hub/dispatcher.h"

#include <boost/asio/post.hpp>

#include "hub/hub.h"

namespace pelk {

void set_dispatcher(Hub& hub, std::function<void(Hub&)> fn) {
  std::lock_guard<std::mutex> g(hub.run_time_mutex);
  hub.dispatcher = std::move(fn);
}

void request_dispatch(Hub& hub) {
  std::optional<boost::asio::any_io_executor> ex;
  std::function<void(Hub&)> fn;
  {
    std::lock_guard<std::mutex> g(hub.run_time_mutex);
    ex = hub.run_time;
    fn = hub.dispatcher;
  }
  if (!ex || !fn) return;
  boost::asio::post(*ex, [self = hub.shared_from_this(), fn = std::move(fn)] { fn(*self); });
}

}  // namespace pelk
