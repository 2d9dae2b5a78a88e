/*
 * Stores and reads the hub's pool for blocking work, and posts a job to that pool when one is set,
 * else onto the hub's executor.
 */
#include "hub/blocking_work.h"

#include <boost/asio/post.hpp>

#include "hub/blocking_pool.h"
#include "hub/hub.h"
#include "hub/run_time.h"

namespace pelk {

void set_blocking_pool(Hub& hub, std::shared_ptr<BlockingPool> pool) { hub.run_time->blocking.set(std::move(pool)); }

std::shared_ptr<BlockingPool> blocking_pool(Hub& hub) { return hub.run_time->blocking.get(); }

bool post_blocking(Hub& hub, std::function<void()> fn) {
  if (auto pool = hub.run_time->blocking.get()) {
    pool->post(std::move(fn));
    return true;
  }
  // Checked second: a set pool always wins over the executor.
  std::optional<boost::asio::any_io_executor> ex = hub.run_time->executor.get();
  if (!ex) return false;
  boost::asio::post(*ex, std::move(fn));
  return true;
}

}  // namespace pelk
