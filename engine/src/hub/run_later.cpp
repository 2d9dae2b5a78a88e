/*
 * Runs delayed callbacks on an Asio steady_timer when the hub has an executor, and otherwise on a
 * detached thread that sleeps first.
 */
#include "hub/run_later.h"

#include <thread>

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include "hub/hub.h"
#include "hub/run_time.h"

namespace pelk {

void set_run_time(Hub& hub, boost::asio::any_io_executor ex) { hub.run_time->executor.set(std::move(ex)); }

void clear_run_time(Hub& hub) { hub.run_time->executor.set(std::nullopt); }

void run_later(const std::shared_ptr<Hub>& hub, std::chrono::milliseconds delay, std::function<void()> fn) {
  std::optional<boost::asio::any_io_executor> ex = hub->run_time->executor.get();
  if (ex) {
    auto timer = std::make_shared<boost::asio::steady_timer>(*ex, delay);
    // The handler captures the timer so that it lives until the wait ends; fn runs whatever the
    // error code, so a cancelled wait still calls it.
    timer->async_wait([timer, hub, fn = std::move(fn)](const boost::system::error_code&) { fn(); });
    return;
  }
  std::thread([hub, delay, fn = std::move(fn)] {
    std::this_thread::sleep_for(delay);
    fn();
  }).detach();
}

}  // namespace pelk
