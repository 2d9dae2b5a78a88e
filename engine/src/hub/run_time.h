// The engine's asynchronous run time as the hub holds it. Kept out of
// hub/hub.h so that the files that only read the hub's state do not parse
// Asio's executor: only the few that schedule work include this.
#pragma once

#include <functional>
#include <memory>
#include <optional>

#include <boost/asio/any_io_executor.hpp>

#include "hub/guarded.h"

namespace pelk {

class BlockingPool;
class Hub;

/// Each value behind its own leaf lock (see hub/guarded.h).
struct RunTime {
  // The executor for delayed work (hub/run_later.h); none until the serve
  // code sets it.
  Guarded<std::optional<boost::asio::any_io_executor>> executor;
  // What request_dispatch runs there (hub/dispatcher.h); none until the serve
  // code sets it.
  Guarded<std::function<void(Hub&)>> dispatcher;
  // The pool for blocking work (hub/blocking_work.h); none until the serve
  // code sets it.
  Guarded<std::shared_ptr<BlockingPool>> blocking;
};

}  // namespace pelk
