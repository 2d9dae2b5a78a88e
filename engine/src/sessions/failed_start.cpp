/*
 * Decides whether an early end counts as a failed start and words the reason. It then either
 * returns the member's held jobs to dispatch or, when there are none, warns the commander.
 */
#include "sessions/failed_start.h"

#include "base/text.h"
#include "hub/dispatcher.h"
#include "hub/hub.h"
#include "hub/session_table.h"

namespace pelk {

bool is_failed_start(const ExitStatus& status, int64_t ran_ms) {
  // Both conditions must hold: an end at 3000 ms with exit code 0 isn't a failed start, although
  // hands_back_jobs still returns true for it.
  return ran_ms < kFailedStartMs && (status.code != 0 || status.signal != 0);
}

bool hands_back_jobs(int64_t ran_ms, bool job_untyped) { return ran_ms < kFailedStartMs || job_untyped; }

std::string failed_start_reason(const std::string& program, const ExitStatus& status, const std::string& last_line) {
  std::string why = program + " ended at once (" + status.describe() + ")";
  if (!last_line.empty()) why += ": " + shorten(last_line, 200);
  return why;
}

void terminal_failed_start(Hub& hub, const std::string& member_id, const HeldTodos& held, const std::string& why) {
  for (int64_t id : held.ids) hand_back_job(hub, id, member_id, held.name, why);
  if (held.ids.empty()) hub.toast(held.name + " couldn't start: " + why + ".", "warn");
  // The jobs are free again, and the member that failed is left out.
  else request_dispatch(hub);
}

void set_start_failed(Hub& hub, const std::string& member_id, bool failed) {
  if (!failed) {
    hub.sessions.with(member_id, [](Session* s) {
      if (s) s->start_failed = false;
    });
    return;
  }
  // Setting the mark creates a Session when there is none, while clearing it gives no Session to a
  // member that lacks one.
  hub.sessions.insert_session(member_id, [](Session& s) { s.start_failed = true; });
}

}  // namespace pelk
