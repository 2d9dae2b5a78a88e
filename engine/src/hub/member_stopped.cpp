#include "hub/member_stopped.h"

#include "base/text.h"
#include "db/queries.h"
#include "hub/hub.h"

namespace pelk {

HeldTodos held_todos(Hub& hub, const std::string& member_id) {
  HeldTodos held{"A squad member", {}};
  auto db = hub.lock_db();
  if (auto m = db->get_member(member_id); m && m->has_value()) held.name = (*m)->name;
  held.ids = doing_todo_ids(*db, member_id);
  return held;
}

void member_stopped(Hub& hub, const std::string& member_id, const std::string& reason) {
  auto [name, ids] = held_todos(hub, member_id);
  const std::string ask = name + " stopped before finishing this. " + shorten(reason, 400);
  bool moved = false;
  for (int64_t id : ids) {
    int64_t changed = 0;
    {
      auto db = hub.lock_db();
      // Only a todo still in 'doing' with this member: one closed or handed
      // on in the meantime is left as it is.
      auto st = park_member_todo(*db, id, ask, member_id);
      if (st) changed = db->changes();
    }
    if (changed == 0) continue;
    moved = true;
    hub.toast("#" + std::to_string(id) + " needs you: " + name + " stopped", "bell");
  }
  if (moved) hub.emit_tasks();
}

void hand_back_job(Hub& hub, int64_t todo_id, const std::string& member_id, const std::string& member_name,
                   const std::string& why) {
  bool released = false;
  {
    auto db = hub.lock_db();
    auto st = release_todo(*db, todo_id, member_id);
    released = !st || db->changes() > 0;  // a failed release is still told
  }
  // Handed back already (a terminal that ended at once and the failed
  // delivery both hand back one job): the commander hears of it once.
  if (!released) return;
  hub.emit_tasks();
  hub.toast("Couldn't give #" + std::to_string(todo_id) + " to " + member_name + ": " + why, "bell");
}

}  // namespace pelk
