// The agents' socket: a TCP listener on 127.0.0.1 through which agent
// processes (the hook and the radio) reach the engine, one request line and
// one reply line per connection.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/json_fwd.h"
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
  // The refusal of a caller the engine doesn't know, or none for one it
  // does. It is asked before the request's event or words are read, so that
  // no one else's request costs more than one pass over its text. When
  // empty, every request goes on to radio or vet.
  std::function<std::optional<std::string>(const std::string& agent, const std::string& token)> check_caller;
};

/// Limits of the socket and of one request: its length and how long it may
/// take to arrive. Answering has no time limit (a bell may wait for the
/// commander). The line takes a large file write (the agent output reader
/// takes lines as long). The lines being read hold at most
/// `shared_lines` + `opening` x the connection cap (at most
/// kMaxAgentConnections): 256 MiB with the defaults.
struct AgentSocketLimits {
  size_t max_line = 64u << 20;
  int read_timeout_ms = 30000;
  /// A connection that has sent nothing by then is closed: the clients write at once.
  int first_byte_ms = 5000;
  /// Each line's first bytes, always granted: a hook's request fits.
  size_t opening = 64u << 10;
  /// What all lines together may hold past their opening bytes.
  size_t shared_lines = 192u << 20;
  /// The cap on open connections; 0 takes agent_connection_cap of the open-file allowance.
  size_t max_connections = 0;
};

/// The refusal of a request line longer than `max_line`.
std::string too_large_sentence(size_t max_line);

/// The refusal of a request line that would take the lines being read past their budget.
extern const char* const kLinesOverBudget;

/// The most values (and keys) a request line of `size` bytes may hold: one
/// per 32 bytes, and never fewer than 262,144. Their tree then takes a few
/// times the line.
size_t max_request_values(size_t size);

/// The refusal of a line that holds more values than max_request_values.
extern const char* const kTooManyValues;

/// Answers one request line (without reading or writing the socket): the reply object.
boost::asio::awaitable<Json> answer_agent_request(const AgentHandler& handler, std::string_view line);

/// Where a connection runs from its accept to its reply.
using ConnectionPlace = std::function<boost::asio::any_io_executor()>;

/// Where the socket's work runs.
struct AgentPlaces {
  /// Each connection, from the first byte of its request to its reply (until
  /// then it waits on the listener's executor); the listener's own when empty.
  ConnectionPlace connection;
  /// The reading of lines longer than kInlineLine, so that a long line never
  /// holds up the other connections on its thread; there when none.
  std::optional<boost::asio::any_io_executor> long_lines;
};

/// Lines up to this are read into values on their connection's own thread.
constexpr size_t kInlineLine = 64u << 10;

/// Binds 127.0.0.1 on a port the system chooses, calls `publish` with
/// "tcp:<ip>:<port>", then serves connections until an error, which it
/// returns. At its connection cap it lets the one reading longest go for a
/// new one. A connection that has sent nothing waits on the listener's own
/// executor, where it is let go at once.
boost::asio::awaitable<Status> agent_listener(AgentHandler handler, std::function<void(const std::string&)> publish,
                                              AgentSocketLimits limits = {}, AgentPlaces places = {});

}  // namespace pelk
