#include "commands/snapshot.h"

#include <cmath>

#include "base/json.h"
#include "commands/settings_view.h"
#include "detect/detection.h"
#include "hub/guarded.h"
#include "hub/hub.h"
#include "hub/member_state.h"
#include "hub/needs.h"
#include "workspaces/sandbox.h"

namespace pelk {

namespace {

// Appends `,"key":` and the value's text (no comma before the first key).
void append_member(std::string& out, const char* key, const Json& value) {
  out += out.size() == 1 ? "\"" : ",\"";
  out += key;
  out += "\":";
  out += dump_json(value);
}

}  // namespace

Result<std::string> snapshot_text(Hub& hub) {
  std::vector<Island> islands;
  // The board goes in first and the keys before it are put in front of it
  // at the end, in room kept for them: the board is copied only once.
  std::string out;
  const size_t last = hub.state_size();
  out.reserve(last + last / 8);
  std::vector<Json> log;
  double spent = 0;
  Json settings;
  Json views = Json::array();
  // Read before the lock: the first read runs bwrap.
  const bool sandbox_usable = sandbox_ok();
  const std::string sandbox_reason = sandbox_why();
  {
    // Everything the store holds is read in this one hold of the lock, the
    // members' live state inside it (db, then sessions).
    auto db = hub.lock_db();
    auto i = db->list_islands();
    if (!i) return i.error();
    auto c = db->list_crew();
    if (!c) return c.error();
    // The board is the bulk of the snapshot: its text is kept between reads
    // and spliced in as it is, never built as a tree.
    if (auto t = db->append_tasks_text(out); !t) return t.error();
    auto l = db->list_log();
    if (!l) return l.error();
    auto s = db->spent_today();
    if (!s) return s.error();
    islands = std::move(*i);
    log = std::move(*l);
    spent = *s;
    settings = settings_json_locked(*db, sandbox_usable, sandbox_reason);
    for (const auto& m : *c) views.push_back(member_view_locked(hub, *db, m));
  }

  Json needs = needs_json(hub);

  Json report = hub.detect.get();
  // engine_list reads files and probes the PATH: no lock held.
  auto found = report.find("engines");  // end() also when the report is not an object
  Json engines = found != report.end() && found->is_array() ? *found : engine_list(hub.data_dir, sandbox_ok());

  // The keys in sorted order, as dump_json writes an object.
  std::string head = "{";
  append_member(head, "crew", views);
  append_member(head, "detect", report);
  append_member(head, "engines", engines);
  append_member(head, "islands", island_json(islands));
  append_member(head, "log", Json(std::move(log)));
  append_member(head, "needs", needs);
  append_member(head, "settings", settings);
  append_member(head, "spent", std::isfinite(spent) ? Json(spent) : Json(nullptr));
  head += ",\"tasks\":";
  out.insert(0, head);
  out += '}';
  hub.set_state_size(out.size());
  return out;
}

Result<Json> snapshot(Hub& hub) {
  auto text = snapshot_text(hub);
  if (!text) return text.error();
  auto tree = parse_json(*text);
  if (!tree) return Error("the snapshot did not read back as JSON");
  return std::move(*tree);
}

}  // namespace pelk
