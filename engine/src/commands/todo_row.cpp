#include "commands/todo_row.h"

#include "db/queries.h"
#include "hub/hub.h"

namespace pelk {

std::optional<TodoRow> read_todo_row(Hub& hub, int64_t id) {
  auto db = hub.lock_db();
  auto r = todo_row(*db, id);
  if (!r || !r->has_value()) return std::nullopt;
  return **r;
}

}  // namespace pelk
