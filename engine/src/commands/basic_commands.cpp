// Bodies of the plain reads ("state", "messages"), "settings.set",
// "engines.scan" and the grants commands.
#include <array>
#include <string_view>

#include "base/json.h"
#include "base/text.h"
#include "commands/args.h"
#include "commands/commands.h"
#include "commands/settings_view.h"
#include "commands/snapshot.h"
#include "db/queries.h"
#include "hub/hub.h"
#include "hub/run_detection.h"
#include "lanes/grant.h"
#include "workspaces/sandbox.h"

namespace pelk {

namespace {

// At most this many recent messages are read for one crew id.
constexpr int64_t kMessagesShown = 400;

// The keys "settings.set" may change; "worktrees" and "billing.*" are not among them.
constexpr auto kSettableKeys =
    std::to_array<std::string_view>({"ship", "budget", "breaker", "sandbox", "hard_stop", "quote_log"});

// The stored text of a setting's new value, or "Missing value.".
Result<std::string> setting_value_text(const Json& args) {
  // Strings are trimmed and must not be blank. Numbers are stored as their JSON text, so 2.5
  // becomes "2.5", and booleans become "1" or "0". Null, arrays and objects give the error.
  const Json* v = nullptr;
  if (args.is_object()) {
    auto it = args.find("value");
    if (it != args.end()) v = &*it;
  }
  if (v) {
    if (v->is_string()) {
      std::string_view t = trim(v->get_ref<const std::string&>());
      if (!t.empty()) return std::string(t);
    } else if (v->is_number()) {
      return dump_json(*v);
    } else if (v->is_boolean()) {
      return std::string(v->get<bool>() ? "1" : "0");
    }
  }
  return Error("Missing value.");
}

}  // namespace

Result<Json> cmd_state(Hub& hub, const Json&) { return snapshot(hub); }

Result<Json> cmd_messages(Hub& hub, const Json& args) {
  auto db = hub.lock_db();
  auto crew_id = required_text(args, "crew_id");
  if (!crew_id) return crew_id.error();
  // recent_messages gets the crew id as given, untrimmed.
  auto msgs = db->recent_messages(*crew_id, kMessagesShown);
  if (!msgs) return msgs.error();
  return Json(std::move(*msgs));
}

Result<Json> cmd_settings_set(Hub& hub, const Json& args) {
  auto key = required_text(args, "key");
  if (!key) return key.error();
  bool known = false;
  // The key must match one of the settable names exactly; a lookalike such as "Ship" is refused.
  for (auto k : kSettableKeys) known = known || k == *key;
  if (!known) return Error("Unknown setting.");
  auto value = setting_value_text(args);
  if (!value) return value.error();
  // The sandbox state is read before the db hold is taken, and it is sent along with the new
  // settings view.
  const bool usable = sandbox_ok();
  const std::string reason = sandbox_why();
  auto db = hub.lock_db();
  if (auto st = db->set_setting(*key, *value); !st) return st.error();
  // Built and sent under the same hold, so views reach clients in write order.
  hub.emit(Event::settings, settings_json_locked(*db, usable, reason));
  return Json::object();
}

Result<Json> cmd_engines_scan(Hub& hub, const Json&) {
  // Detection is started on a shared pointer to the hub; the reply is an empty object.
  start_detection(hub.shared_from_this());
  return Json::object();
}

Result<Json> cmd_grants_list(Hub& hub, const Json&) {
  auto db = hub.lock_db();
  auto rows = query_grants(*db);
  if (!rows) return rows.error();
  // Rows come ordered by mission name, then by member name (see query_grants).
  return grant_entries(*rows);
}

Result<Json> cmd_grants_revoke(Hub& hub, const Json& args) {
  auto db = hub.lock_db();
  auto crew_id = required_text(args, "crew_id");
  if (!crew_id) return crew_id.error();
  auto raw = required_text(args, "raw");
  if (!raw) return raw.error();
  if (auto st = revoke_grant(*db, *crew_id, *raw); !st)
    return st.error();
  // A revoke that changed no row means the grant was no longer there.
  if (db->changes() == 0) return Error("That permission was already gone.");
  return Json::object();
}

}  // namespace pelk
