#include "commands/todo_row.h"

#include "hub/hub.h"

namespace pelk {

std::optional<TodoRow> read_todo_row(Hub& hub, int64_t id) {
  auto db = hub.lock_db();
  auto r = db->query_one("SELECT title,crew_id,proof,col FROM tasks WHERE id=?1", {id},
                         [](const Stmt& s) -> Result<TodoRow> {
                           auto title = s.text(0);
                           auto crew = s.opt_text(1);
                           auto proof = s.opt_text(2);
                           auto col = s.text(3);
                           if (!title || !crew || !proof || !col) return Error("unreadable todo");
                           return TodoRow{*title, *crew, *proof, *col};
                         });
  if (!r || !r->has_value()) return std::nullopt;
  return **r;
}

}  // namespace pelk
