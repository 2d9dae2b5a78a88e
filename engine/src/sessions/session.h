// The live, in-memory state of one squad member while the engine runs.
//
// Every field is read and written only under the hub's sessions lock.
// The agent sessions add the handles of a running agent (line queue, stop
// signal, terminal) and the bookkeeping of a turn.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace pelk {

/// Repeated identical tool failures of one member (the breaker's count).
/// REQUIRES (every method): the hub's sessions lock held.
struct FailureStreak {
  std::optional<std::string> signature;  // of the latest failure since a success or reset
  uint32_t repeats = 0;
  bool tripped = false;

  /// Counts one failure; true exactly when this one trips the breaker (the
  /// third identical signature in a row while not tripped).
  bool record(std::string_view tool, std::string_view error);
  /// A success: forgets the signature and the count; `tripped` stays.
  void clear();
  /// The commander answered (or the member was stopped): everything back to clear.
  void reset();
};

/// One member's live state. Create with Session::make().
struct Session {
  std::string token;                 // the agent's secret on the agents' socket
  std::string status = "idle";       // "idle", "working", "waiting" or "held"
  std::string station = "rest";      // a station word
  std::string label = "off watch";   // short phrase under the station
  std::optional<int64_t> since;      // when it last left a resting status
  uint32_t turn_tools = 0;           // tool calls in the current turn
  uint32_t turn_failures = 0;        // failed or blocked tool results in the turn
  FailureStreak streak;
  std::string stream_buf;            // streamed text of the message being written
  std::optional<std::chrono::steady_clock::time_point> last_flush;  // last "stream" sent
  bool flush_pending = false;        // a delayed flush is scheduled

  /// A session with a fresh token and every other field at rest.
  static Session make();
};

}  // namespace pelk
