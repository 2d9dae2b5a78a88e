// Where the tasks of agent processes run: the hub's run time when the serve
// code has set one, else a small run time of the agent sessions' own.
#pragma once

#include <boost/asio/any_io_executor.hpp>

namespace pelk {

class Hub;

/// The executor for the tasks of a new agent process.
boost::asio::any_io_executor agent_executor(Hub& hub);

}  // namespace pelk
