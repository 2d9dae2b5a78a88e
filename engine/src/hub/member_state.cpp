#include "hub/member_state.h"

#include <cmath>

#include "base/clock.h"
#include "base/json.h"
#include "hub/hub.h"
#include "hub/session_table.h"

namespace pelk {

namespace {

Json finite_or_null(double v) { return std::isfinite(v) ? Json(v) : Json(nullptr); }

// The view from the record, the billing setting and the live state.
// REQUIRES: sessions lock NOT held (the table takes it here).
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
  hub.sessions.with(m.id, [&v](const Session* found) {
    // A member without a Session shows as one at rest.
    static const Session kAtRest;
    const Session& s = found ? *found : kAtRest;
    v["status"] = status_word(s.status);
    v["station"] = s.station;
    v["label"] = s.label;
    v["since"] = s.since ? Json(*s.since) : Json(nullptr);
  });
  return v;
}

}  // namespace

void set_member_state(Hub& hub, const std::string& member_id, const std::optional<MemberStatus>& status,
                      const std::optional<StationLabel>& station) {
  hub.sessions.insert_session(member_id, [&](Session& s) { apply_member_state(s, status, station); });
  emit_crew(hub, member_id);
}

void apply_member_state(Session& s, const std::optional<MemberStatus>& status,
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
  if (status || station) s.wait = WaitReason::none;
  if (station) {
    s.station = station->first;
    s.label = station->second;
  }
}

void set_member_idle(Hub& hub, const std::string& member_id) {
  hub.sessions.put_at_rest(member_id);
  emit_crew(hub, member_id);
}

bool member_tripped(Hub& hub, const std::string& member_id) {
  return hub.sessions.with(member_id, [](const Session* s) { return s && s->streak.tripped; });
}

std::optional<std::string> unknown_caller(Hub& hub, const std::string& member_id, const std::string& token) {
  if (hub.sessions.token_matches(member_id, token)) return std::nullopt;
  return "The engine doesn't know you.";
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
  hub.emit(Event::crew, member_view_locked(hub, *db, **member));
}

}  // namespace pelk
