// "log.add" and "log.delete": the mission log of rules, decisions and mistakes.
#include "base/clock.h"
#include "base/json.h"
#include "base/text.h"
#include "commands/args.h"
#include "commands/board_commands.h"
#include "db/queries.h"
#include "hub/hub.h"

namespace pelk {

Result<Json> cmd_log_add(Hub& hub, const Json& args) {
  auto kind = required_text(args, "kind");
  if (!kind) return kind.error();
  // Only these three words pass, compared case by case, so "Rule" is refused too, and the check
  // runs before the db lock is taken.
  if (*kind != "rule" && *kind != "decision" && *kind != "mistake")
    return Error("A log entry is a rule, a decision or a mistake.");
  {
    auto db = hub.lock_db();
    auto title = required_text(args, "title");
    if (!title) return title.error();
    std::string detail(trim(optional_text(args, "detail").value_or("")));
    // A missing detail is stored as an empty string; title and detail are trimmed, and the flag
    // before the time is 1 only for a mistake, 0 for a rule or a decision.
    auto st = insert_log(*db, *kind, std::string(trim(*title)), detail, optional_text(args, "island_id"),
                         *kind == "mistake" ? 1 : 0, static_cast<int64_t>(unix_now()));
    if (!st) return st.error();
  }
  // The log goes out after the block has released the db lock.
  hub.emit_log();
  return Json::object();
}

Result<Json> cmd_log_delete(Hub& hub, const Json& args) {
  auto id = integer_id(args);
  if (!id) return id.error();
  {
    auto db = hub.lock_db();
    if (auto st = delete_log(*db, *id); !st) return st.error();
  }
  hub.emit_log();
  return Json::object();
}

}  // namespace pelk
