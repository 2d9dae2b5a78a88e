#include "sessions/stop_member.h"

#include "hub/hub.h"
#include "hub/session_table.h"

namespace pelk {

void stop_member(Hub& hub, const std::string& member_id) {
  // The handles leave the Session under the lock and are let go after it:
  // dropping the line queue closes the process's input, firing the stop
  // signal kills the process, and its exit watch then puts the member to rest.
  std::optional<LineSender> lines;
  std::optional<StopSender> stop;
  std::optional<Terminal> terminal;
  hub.sessions.with(member_id, [&](Session* s) {
    if (!s) return;
    ++s->stops;
    lines = std::move(s->lines);
    s->lines.reset();
    stop = std::move(s->stop);
    s->stop.reset();
    // Letting go of the Terminal closes the pseudo-terminal; its pump then
    // ends the program.
    terminal = std::move(s->terminal);
    s->terminal.reset();
    // A member stopped while the breaker held it is released.
    s->streak = FailureStreak{};
    // So is one left out of dispatch after a failed start.
    s->start_failed = false;
  });
  lines.reset();
  if (stop) stop->fire();
}

}  // namespace pelk
