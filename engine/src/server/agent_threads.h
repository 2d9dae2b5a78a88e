// The threads of the agents' socket: a few run loops of one thread each. A
// connection is served on one loop from the first byte of its request on, so
// a tool call never changes thread between reading its request, vetting it
// and writing the reply. The listener has a loop of its own, which no
// request's work holds up. Long request lines are read into values on a loop
// of their own, run by two threads, so that a line that takes long holds up
// no other tool call.
// The HTTP and WebSocket work keeps the engine's own pool.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/result.h"
#include "server/agent_socket.h"

namespace pelk {

class AgentThreads {
 public:
  /// `count` loops for the connections (at least one), besides the
  /// listener's; the default is one per processor, at least two.
  explicit AgentThreads(unsigned count = 0);
  /// Stops and joins the loops.
  ~AgentThreads();
  AgentThreads(const AgentThreads&) = delete;
  AgentThreads& operator=(const AgentThreads&) = delete;

  /// Runs agent_listener on the listener's loop, its connections spread over
  /// the other loops in turn, its long lines read on the long lines' loop;
  /// `done` gets the listener's end (an exception or its status).
  void listen(AgentHandler handler, std::function<void(const std::string&)> publish,
              std::function<void(std::exception_ptr, Status)> done = {});
  /// Runs every loop on a thread of its own.
  void start();
  /// Stops the loops where they wait (their tasks are dropped) and joins them.
  void stop();

 private:
  struct Loops;
  std::unique_ptr<Loops> loops_;
  std::vector<std::thread> threads_;
};

}  // namespace pelk
