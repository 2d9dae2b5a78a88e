// The live, in-memory state of one squad member while the engine runs.
//
// Every field is read and written only under the hub's sessions lock.
// The agent sessions add the handles of a running agent (line queue, stop
// signal, terminal) and the bookkeeping of a turn.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace pelk {

/// Repeated identical tool failures of one member (the breaker's count).
struct FailureStreak {
  std::optional<std::string> signature;
  uint32_t repeats = 0;
  bool tripped = false;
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

  /// A session with a fresh token and every other field at rest.
  static Session make();
};

}  // namespace pelk
