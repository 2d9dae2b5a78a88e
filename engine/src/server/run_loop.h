// Running an io_context on a thread so that one failing task never ends the engine.
#pragma once

namespace boost::asio {
class io_context;
}

namespace pelk {

/// Runs `io` on this thread until it is stopped or runs out of work. A handler
/// that throws (a parser deep in a connection's read, say) unwinds only its
/// own operation, which drops that connection's task with it; the fault is
/// written to standard error and the loop goes back to work.
void run_loop(boost::asio::io_context& io);

}  // namespace pelk
