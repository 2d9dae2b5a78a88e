// "task.add", "task.edit", "task.move", "task.delete" and "task.answer".
#include "base/text.h"
#include "commands/args.h"
#include "commands/board_commands.h"
#include "commands/dispatch.h"
#include "commands/quiet.h"
#include "commands/todo_board.h"
#include "commands/todo_moves.h"
#include "commands/todo_row.h"
#include "db/queries.h"
#include "hub/hub.h"
#include "hub/session_table.h"
#include "sessions/turn_start.h"

namespace pelk {

namespace {

// The answer is cut to this many characters before it is stored and before it goes into the
// member's job text.
constexpr size_t kAnswerChars = 1000;

// The member keeps its waiting todo when it exists, is not busy with another
// (db/queries.h), and is free (no session, or idle and not held by the breaker).
bool keeps_todo(Hub& hub, const std::string& member_id) {
  clear_quiet(hub, member_id);
  {
    auto db = hub.lock_db();
    auto m = db->get_member(member_id);
    if (!m || !m->has_value()) return false;
    if (member_busy(*db, member_id)) return false;
  }
  // The db lock is released before the session table is read, so the two locks are never held
  // together here.
  return hub.sessions.with(member_id, [](const Session* s) {
    return !s || (s->status == MemberStatus::idle && !s->streak.tripped);
  });
}

}  // namespace

Result<Json> cmd_task_add(Hub& hub, const Json& args) {
  auto title = required_text(args, "title");
  if (!title) return title.error();
  auto id = todo_add(hub, *title, optional_text(args, "island_id"), optional_text(args, "crew_id"), args);
  if (!id) return id.error();
  return Json{{"id", *id}};
}

Result<Json> cmd_task_edit(Hub& hub, const Json& args) {
  auto id = integer_id(args);
  if (!id) return id.error();
  if (auto st = todo_edit(hub, *id, args); !st) return st.error();
  dispatch_todos(hub, DispatchWait{*id, std::nullopt});
  return Json::object();
}

Result<Json> cmd_task_move(Hub& hub, const Json& args) {
  auto id = integer_id(args);
  if (!id) return id.error();
  auto word = required_text(args, "col");
  if (!word) return word.error();
  auto col = column_named(*word);
  if (!col) return Error("Unknown column.");
  if (auto st = move_todo(hub, *id, *col, optional_text(args, "proof"), std::nullopt); !st) return st.error();
  return Json::object();
}

Result<Json> cmd_task_delete(Hub& hub, const Json& args) {
  auto id = integer_id(args);
  if (!id) return id.error();
  {
    auto db = hub.lock_db();
    if (auto st = delete_todo(*db, *id); !st) return st.error();
  }
  hub.emit_tasks();
  return Json::object();
}

Result<Json> cmd_task_answer(Hub& hub, const Json& args) {
  auto id = integer_id(args);
  if (!id) return id.error();
  auto text = required_text(args, "text");
  if (!text) return text.error();
  auto todo = read_todo_row(hub, *id);
  if (!todo) return Error("No such todo.");
  // Read without holding the lock; the conditional answer below decides again under the lock.
  if (todo->col != Column::wait) return Error("That todo isn't waiting on you.");
  const std::string answer = shorten(*text, kAnswerChars);

  std::optional<std::string> keeper;
  // Decided before the db lock is taken here, since keeps_todo takes that lock itself.
  if (todo->crew_id && keeps_todo(hub, *todo->crew_id)) keeper = todo->crew_id;
  {
    auto db = hub.lock_db();
    // Only a todo still waiting: one moved on in the meantime is not pulled back.
    auto st = answer_todo(*db, *id, answer, keeper);
    if (!st) return st.error();
    if (db->changes() == 0) return Error("That todo isn't waiting on you.");
  }
  hub.emit_tasks();

  if (keeper) {
    const std::string n = std::to_string(*id);
    std::string job = "[Commander's answer on job #" + n + ": " + shorten(todo->title, 80) + "] " + answer +
                      "\nCarry on. When it's done, run: pelk todo done " + n +
                      " --proof \"<the test run or check that proves it>\"";
    if (auto st = wake(hub.shared_from_this(), *keeper, job, MessageKind::job); !st) {
      {
        auto db = hub.lock_db();
        (void)clear_todo_member(*db, *id);
      }
      hub.emit_tasks();
      hub.toast("Couldn't reach them with the answer on #" + n + ": " + st.error().text, "bell");
    }
  }
  dispatch_todos(hub, DispatchWait{*id, std::nullopt});
  return Json::object();
}

}  // namespace pelk
