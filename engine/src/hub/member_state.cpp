#include "hub/member_state.h"

#include <cmath>

#include "base/clock.h"
#include "base/random.h"
#include "hub/hub.h"

namespace pelk {

namespace {

Json finite_or_null(double v) { return std::isfinite(v) ? Json(v) : Json(nullptr); }

// The view from the record, the billing setting and the live state.
// REQUIRES: sessions lock NOT held (it is taken here).
Json build_view(Hub& hub, const CrewMember& m, const std::optional<std::string>& billing) {
  Json v = Json::object();
  v["id"] = m.id;
  v["name"] = m.name;
  v["engine"] = m.engine;
  v["role"] = m.role;
  v["island_id"] = m.island_id;
  v["lane"] = m.lane;
  v["face"] = m.face;
  v["task"] = m.task;
  v["cost"] = finite_or_null(m.cost);
  v["ctx"] = finite_or_null(m.ctx);
  v["temp"] = m.temp;
  v["guarded"] = m.engine == "claude";
  v["billing"] = billing ? Json(*billing) : Json(nullptr);
  std::lock_guard<std::mutex> g(hub.sessions_mutex);
  auto it = hub.sessions.find(m.id);
  if (it == hub.sessions.end()) {
    v["status"] = "idle";
    v["station"] = "rest";
    v["label"] = "off watch";
    v["since"] = nullptr;
  } else {
    const Session& s = it->second;
    v["status"] = s.status;
    v["station"] = s.station;
    v["label"] = s.label;
    v["since"] = s.since ? Json(*s.since) : Json(nullptr);
  }
  return v;
}

}  // namespace

bool is_active_status(const std::string& status) {
  return status == "working" || status == "waiting" || status == "held";
}

void set_member_state(Hub& hub, const std::string& member_id, const std::optional<std::string>& status,
                      const std::optional<StationLabel>& station) {
  {
    std::lock_guard<std::mutex> g(hub.sessions_mutex);
    apply_member_state(insert_session(hub, member_id), status, station);
  }
  emit_crew(hub, member_id);
}

void apply_member_state(Session& s, const std::optional<std::string>& status,
                        const std::optional<StationLabel>& station) {
  if (status) {
    if (is_active_status(*status)) {
      if (!is_active_status(s.status)) {
        s.since = static_cast<int64_t>(unix_now());
        s.turn_tools = 0;
        s.turn_failures = 0;
      }
    } else {
      s.since.reset();
    }
    s.status = *status;
  }
  if (station) {
    s.station = station->first;
    s.label = station->second;
  }
}

Session& insert_session(Hub& hub, const std::string& member_id) {
  auto it = hub.sessions.find(member_id);
  if (it == hub.sessions.end()) it = hub.sessions.emplace(member_id, Session::make()).first;
  return it->second;
}

void set_member_idle(Hub& hub, const std::string& member_id) {
  set_member_state(hub, member_id, std::string("idle"), StationLabel{"rest", "off watch"});
}

bool member_tripped(Hub& hub, const std::string& member_id) {
  std::lock_guard<std::mutex> g(hub.sessions_mutex);
  auto it = hub.sessions.find(member_id);
  return it != hub.sessions.end() && it->second.streak.tripped;
}

bool member_token_matches(Hub& hub, const std::string& member_id, const std::string& token) {
  if (token.empty()) return false;
  std::lock_guard<std::mutex> g(hub.sessions_mutex);
  auto it = hub.sessions.find(member_id);
  return it != hub.sessions.end() && constant_time_equal(it->second.token, token);
}

Json member_view_locked(Hub& hub, Db& db, const CrewMember& member) {
  return build_view(hub, member, db.get_setting("billing." + member.id));
}

Json member_view(Hub& hub, const CrewMember& member) {
  std::optional<std::string> billing;
  {
    auto db = hub.lock_db();
    billing = db->get_setting("billing." + member.id);
  }
  return build_view(hub, member, billing);
}

void emit_crew(Hub& hub, const std::string& member_id) {
  // Read and sent in one hold of the db lock (sessions inside it, the allowed
  // order), so an older view of the member never follows a newer one.
  auto db = hub.lock_db();
  ReadTransaction reading(*db);
  auto member = db->get_member(member_id);
  if (!member || !member->has_value()) return;
  hub.emit("crew", member_view_locked(hub, *db, **member));
}

}  // namespace pelk
