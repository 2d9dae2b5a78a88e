// Dispatch of free todos: each free todo in 'doing' goes to the best free
// squad member, one todo per member, and is never handed out twice.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "db/records.h"
#include "hub/session.h"

namespace pelk {

class Hub;

/// 0 Claude Code on edit/full, 1 Claude Code on look, 2 another engine on
/// edit/full, 3 another engine on look.
int candidate_rank(const CrewMember& member);

/// Whether `member` may be given `todo`: not the squad leader, not in `busy`,
/// free (no session, or idle, not held by the breaker and not left out after
/// a failed start), of the todo's mission when it has one, and the wanted
/// member when one is named. REQUIRES: sessions lock held (`sessions`).
bool is_candidate(const FreeTodo& todo, const CrewMember& member, const std::set<std::string>& busy,
                  const std::map<std::string, Session>& sessions);

/// The member `todo` goes to among `squad` (the best candidate), or null.
/// REQUIRES: sessions lock held (`sessions`).
const CrewMember* best_candidate(const FreeTodo& todo, const std::vector<CrewMember>& squad,
                                 const std::set<std::string>& busy, const std::map<std::string, Session>& sessions);

/// The job text of a todo for a member; `checkout_note` is the note of
/// bringing the member's copy up to date, if any.
std::string job_text(int64_t id, const std::string& title, const std::string& note,
                     const std::optional<std::string>& answer, const std::optional<std::string>& checkout_note);

/// The hand-out of a dispatch run that its caller waits for: the one of the
/// todo or of the member that the caller's own change concerns.
struct DispatchWait {
  std::optional<int64_t> todo;
  std::optional<std::string> member;
};

/// Hands out free todos until none has a free member. Each job is delivered
/// on its own thread of the hub's pool for blocking work, so no member's
/// start waits for another's; the call returns once every todo it could
/// claim is claimed and the job `wait` names, if any, is delivered (with no
/// pool, once every job is). A member whose job cannot be delivered gets its
/// todo back on the board and is left out of the rest of the run; a terminal
/// member whose program could not be started also of later runs, until it
/// starts (sessions/failed_start.h). REQUIRES: no hub lock held.
void dispatch_todos(Hub& hub, const DispatchWait& wait = {});

/// Runs dispatch_todos without waiting for it, on the hub's pool for blocking
/// work (else its run time); does nothing when neither is set.
void spawn_dispatch(Hub& hub);

}  // namespace pelk
