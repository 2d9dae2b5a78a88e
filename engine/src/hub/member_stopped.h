// A member that stopped while holding todos in 'doing' hands them back to
// the commander; a job that never reached its member goes back on the board.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace pelk {

class Hub;

/// The member's name ("A squad member" when it cannot be read) and the ids
/// of its todos in 'doing', read in one hold of the db lock.
struct HeldTodos {
  std::string name;
  std::vector<int64_t> ids;
};

/// REQUIRES: no hub lock held.
HeldTodos held_todos(Hub& hub, const std::string& member_id);

/// Puts each of the member's todos still in 'doing' into 'wait' with the
/// question "<name> stopped before finishing this. <reason>", rings the bell
/// for each, and emits "tasks" once when any moved. Never fails.
/// REQUIRES: no hub lock held.
void member_stopped(Hub& hub, const std::string& member_id, const std::string& reason);

/// A job that did not reach its member goes back: the todo loses its member
/// (it stays in 'doing', free for the next run), "tasks" goes out, and the
/// commander is told "Couldn't give #<id> to <name>: <why>"; nothing when
/// the member no longer held it.
/// REQUIRES: no hub lock held.
void hand_back_job(Hub& hub, int64_t todo_id, const std::string& member_id, const std::string& member_name,
                   const std::string& why);

}  // namespace pelk
