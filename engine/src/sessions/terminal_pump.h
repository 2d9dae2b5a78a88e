// The two plain threads of an open terminal: the pump, which carries output
// to the web interface and the scrollback and input to the program, and the
// watch, which notices a working member whose terminal has gone quiet.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "base/agent_process.h"
#include "base/pty.h"

namespace pelk {

class Hub;

/// How long a working terminal may stay silent, in whole seconds: 120, or
/// the milliseconds of PELK_TEST_QUIET_MS (rounded up), read once.
int64_t quiet_limit_seconds();

/// Thread body: moves output into the member's scrollback and out as "pty"
/// events, writes queued input once the program is ready to read it (its
/// first output followed by a short quiet spell, or a few seconds after the
/// start), and returns when the terminal ends (its output ends, its program
/// exits, or its link is closed). It then hangs up and kills the program's
/// process group after a short grace, reaps it, and, unless a newer terminal
/// has replaced this one, clears the member's Terminal, sets it idle / rest /
/// off watch and sends "pty_end" and "crew". A `program` that ended by itself
/// with a failure right after its start, or holding a job whose text it
/// never got, hands the member's jobs back and leaves the member out of
/// dispatch; one that outlives the failed-start window lets it back in and
/// runs the dispatcher (see sessions/failed_start.h).
/// REQUIRES: no hub lock held.
void pty_pump(std::weak_ptr<Hub> hub, std::string member_id, std::string program, uint64_t generation,
              std::shared_ptr<PtyMaster> master, std::shared_ptr<TerminalLink> link,
              std::shared_ptr<AgentProcess> child);

/// Thread body: every 2 s, while the member's terminal of this generation is
/// open, checks it with terminal_gone_quiet and runs the dispatcher when
/// the member's todos were handed back. REQUIRES: no hub lock held.
void pty_watch(std::weak_ptr<Hub> hub, std::string member_id, uint64_t generation,
               std::shared_ptr<TerminalLink> link);

/// When the member is "working" with a terminal that saw neither output nor
/// input for `limit_seconds`, hands its todos in 'doing' back to the
/// commander, shows it "waiting" / "cabin" / "gone quiet" and returns true.
/// REQUIRES: no hub lock held.
bool terminal_gone_quiet(Hub& hub, const std::string& member_id, int64_t limit_seconds);

/// Standard base64 (RFC 4648) with "=" padding.
std::string base64_encode(std::string_view bytes);

}  // namespace pelk
