// The live, in-memory state of one squad member while the engine runs.
//
// Every field is read and written only under the lock of the hub's session
// table (hub/session_table.h). A running Claude Code process is linked to the
// Session only by the sending ends of its line queue and of its stop signal;
// the tasks that serve the process own the rest (see sessions/pumps.h).
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/agent_process.h"
#include "base/line_queue.h"
#include "base/pty.h"

namespace pelk {

/// A member's status. Its word ("idle", "working", "waiting", "held") is what
/// the member's view shows.
enum class MemberStatus { idle, working, waiting, held };

/// Why a member shows "waiting", where the engine acts on it. Cleared by
/// every other change of its state.
enum class WaitReason { none, gone_quiet };

/// The status's word.
std::string status_word(MemberStatus status);

/// True for the statuses that mark an active spell: working, waiting, held.
bool is_active_status(MemberStatus status);

/// Most output a terminal keeps for late viewers (bytes).
constexpr size_t kScrollbackLimit = 262144;

/// The pseudo-terminal of a member whose engine is not Claude Code, while it
/// is open. The terminal's pump thread (see sessions/terminal_pump.h) owns
/// the child process and does all reading and writing of the master side.
struct Terminal {
  std::string scrollback;                   // the latest output, at most kScrollbackLimit bytes
  std::shared_ptr<TerminalWriter> writer;   // the program's input
  std::shared_ptr<PtyMaster> master;        // kept for resizing
  int64_t last_activity = 0;                // Unix seconds of the last output or input
  uint64_t generation = 0;                  // names this terminal and its pump

  /// Appends output, keeping only the last kScrollbackLimit bytes.
  void keep_output(std::string_view chunk);
};

/// A generation number no terminal has had before.
uint64_t next_terminal_generation();

/// Repeated identical tool failures of one member (the breaker's count).
/// REQUIRES (every method): the session table's lock held.
struct FailureStreak {
  std::optional<std::string> signature;  // of the latest failure since a success or reset
  uint32_t repeats = 0;
  bool tripped = false;

  /// Counts one failure by its signature (failure_signature in
  /// sessions/breaker.h); true exactly when this one trips the breaker (the
  /// third identical signature in a row while not tripped).
  bool record(std::string signature_of_failure);
  /// A success: forgets the signature and the count; `tripped` stays.
  void clear();
  /// The commander answered (or the member was stopped): everything back to clear.
  void reset();
};

/// A tool call whose result has not arrived: its chat message and tool name.
struct PendingTool {
  int64_t msg_id = 0;
  std::string name;
};

/// One member's live state. Create with Session::make().
struct Session {
  std::string token;                 // the agent's secret on the agents' socket
  MemberStatus status = MemberStatus::idle;
  std::string station = "rest";      // a station word
  std::string label = "off watch";   // short phrase under the station
  WaitReason wait = WaitReason::none;
  std::optional<int64_t> since;      // when it last left a resting status
  uint32_t turn_tools = 0;           // tool calls in the current turn
  uint32_t turn_failures = 0;        // failed or blocked tool results in the turn
  FailureStreak streak;

  // The running Claude Code process: both set at its start, both cleared when
  // it ends. `generation` names that process; a task of an older one never
  // clears the handles of a newer one.
  std::optional<LineSender> lines;
  std::optional<StopSender> stop;
  uint64_t generation = 0;
  uint64_t stops = 0;  // times stop_member ran on this member

  // The pseudo-terminal of a member whose engine is not Claude Code, while
  // it is open. Dropping it ends the terminal's program.
  std::optional<Terminal> terminal;
  // The member's terminal program failed to start and a job went back
  // because of it: the dispatcher leaves the member out until a program of
  // it starts again (sessions/failed_start.h) or the commander says
  // something to it, re-lanes it or stops it.
  bool start_failed = false;

  // Streamed text of the assistant message being written.
  std::string stream_buf;
  std::optional<std::chrono::steady_clock::time_point> last_flush;
  bool flush_pending = false;

  std::string last_text;                       // the turn's latest non-blank text block
  std::map<std::string, PendingTool> pending;  // by tool use id
  // Tool use ids the engine's vetting refused whose results have not come
  // yet, oldest first (at most kMaxRefused): such a result shows as blocked.
  std::vector<std::string> refused;
  static constexpr size_t kMaxRefused = 64;
  double last_cost = 0;                        // the process's total cost at its last result
  double ctx_tokens = 0;                       // prompt size of the latest assistant message
  double ctx_window = 0;                       // largest context window reported; 0 unknown
  std::vector<int64_t> order_times;            // orders sent in the last minute, oldest first

  /// A session with a fresh token and every other field at rest.
  static Session make();

  /// Back to rest: idle at "rest" / "off watch". `since` is the caller's.
  void put_at_rest();
};

}  // namespace pelk
