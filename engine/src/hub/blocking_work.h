// Blocking work of the hub (a dispatch, which runs git and starts members) on
// the serve code's pool for blocking work, off the threads that carry I/O.
#pragma once

#include <functional>
#include <memory>

namespace pelk {

class BlockingPool;
class Hub;

/// Makes `pool` the hub's pool for blocking work; null forgets it.
void set_blocking_pool(Hub& hub, std::shared_ptr<BlockingPool> pool);

/// The hub's pool for blocking work, or null when none is set.
std::shared_ptr<BlockingPool> blocking_pool(Hub& hub);

/// Runs `fn` without waiting for it: on the hub's pool for blocking work,
/// else on its run time. False (and nothing runs) when neither is set.
bool post_blocking(Hub& hub, std::function<void()> fn);

}  // namespace pelk
