// The agents' socket: a TCP listener on 127.0.0.1 through which agent
// processes (the hook and the radio) reach the engine, one request line and
// one reply line per connection.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <functional>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/result.h"

namespace pelk {

struct HookDecision;  // commands/vetting.h

/// What the socket hands requests to (the hub's radio and vetting).
struct AgentHandler {
  // A radio command: the reply text, or an error sentence.
  std::function<boost::asio::awaitable<Result<std::string>>(std::string agent, std::string token,
                                                            std::vector<std::string> words)>
      radio;
  // A tool call to vet; may wait (a bell) for minutes.
  std::function<boost::asio::awaitable<HookDecision>(std::string agent, std::string token, Json event)> vet;
};

/// Limits of one request: its length and how long it may take to arrive.
/// Answering has no time limit (a bell may wait for the commander). The line
/// takes a large file write (the agent output reader takes lines as long).
struct AgentSocketLimits {
  size_t max_line = 64u << 20;
  int read_timeout_ms = 30000;
};

/// The refusal of a request line longer than `max_line`.
std::string too_large_sentence(size_t max_line);

/// Answers one request line (without reading or writing the socket): the reply object.
boost::asio::awaitable<Json> answer_agent_request(const AgentHandler& handler, std::string_view line);

/// Where a connection runs from its accept to its reply.
using ConnectionPlace = std::function<boost::asio::any_io_executor()>;

/// Binds 127.0.0.1 on a port the system chooses, calls `publish` with
/// "tcp:<ip>:<port>", then serves connections until an error, which it returns.
/// Each connection runs on the executor `place` gives (the listener's own when empty).
boost::asio::awaitable<Status> agent_listener(AgentHandler handler, std::function<void(const std::string&)> publish,
                                              AgentSocketLimits limits = {}, ConnectionPlace place = {});

}  // namespace pelk
