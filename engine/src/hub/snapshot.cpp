/*
 * Builds Hub::snapshot, one JSON object of the engine's state. The database records are read in
 * one hold of the db lock, and the settings, member views, needs and detection report are gathered
 * after that lock is released.
 */
#include <cmath>

#include "detect/detection.h"
#include "hub/hub.h"
#include "hub/member_state.h"
#include "hub/needs.h"
#include "hub/settings_view.h"
#include "workspaces/sandbox.h"

namespace pelk {

Result<Json> Hub::snapshot() {
  std::vector<Island> islands;
  std::vector<CrewMember> crew;
  std::vector<Json> tasks, log;
  double spent = 0;
  {
    auto db = lock_db();
    auto i = db->list_islands();
    // Any failed read returns its error, so no snapshot is ever built from only part of the
    // records.
    if (!i) return i.error();
    auto c = db->list_crew();
    if (!c) return c.error();
    auto t = db->list_tasks();
    if (!t) return t.error();
    auto l = db->list_log();
    if (!l) return l.error();
    auto s = db->spent_today();
    if (!s) return s.error();
    islands = std::move(*i);
    crew = std::move(*c);
    tasks = std::move(*t);
    log = std::move(*l);
    spent = *s;
  }

  Json snap = Json::object();
  snap["settings"] = settings_json(*this);
  snap["islands"] = island_json(islands);
  Json views = Json::array();
  for (const auto& m : crew) views.push_back(member_view(*this, m));
  snap["crew"] = std::move(views);
  snap["tasks"] = Json(std::move(tasks));
  snap["log"] = Json(std::move(log));
  snap["needs"] = needs_json(*this);
  // A spent total that is NaN or infinite becomes null, because JSON has no number for either.
  snap["spent"] = std::isfinite(spent) ? Json(spent) : Json(nullptr);

  Json report;
  {
    std::lock_guard<std::mutex> g(detect_mutex);
    report = detect;
  }
  // engine_list reads files and probes the PATH: no lock held.
  auto engines = report.find("engines");  // end() also when the report is not an object
  // The stored report's own engine array wins; when it has none, a fresh engine_list is built.
  snap["engines"] = engines != report.end() && engines->is_array() ? *engines : engine_list(data_dir, sandbox_ok());
  snap["detect"] = std::move(report);
  return snap;
}

}  // namespace pelk
