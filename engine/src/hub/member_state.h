// A squad member's live state (status, station, label, since) and its view.
//
// The live state lives in the member's Session and is never stored; a member
// without a Session shows as "idle" / "rest" / "off watch" with since null.
#pragma once

#include <optional>
#include <string>
#include <utility>

#include "base/json_fwd.h"
#include "db/db.h"
#include "db/records.h"
#include "hub/session.h"

namespace pelk {

class Hub;

/// Station word and label shown under it.
using StationLabel = std::pair<std::string, std::string>;

/// Changes the member's status and/or station and label (creating its Session
/// when it has none), keeps `since` across active statuses, then emits "crew".
/// REQUIRES: neither the db lock nor the sessions lock held.
void set_member_state(Hub& hub, const std::string& member_id, const std::optional<MemberStatus>& status,
                      const std::optional<StationLabel>& station);

/// The state change of set_member_state on one Session, without the event;
/// for a function run by the session table.
void apply_member_state(Session& s, const std::optional<MemberStatus>& status,
                        const std::optional<StationLabel>& station);

/// set_member_state to "idle" at "rest" / "off watch", the member at rest.
/// REQUIRES: neither the db lock nor the sessions lock held.
void set_member_idle(Hub& hub, const std::string& member_id);

/// True when the member's Session exists and the breaker holds it (it is
/// caught in the net). REQUIRES: sessions lock NOT held.
bool member_tripped(Hub& hub, const std::string& member_id);

/// "The engine doesn't know you." unless the member's Session exists and
/// `token` is its agent token (compared in constant time; an empty token never
/// matches); none when it is. REQUIRES: sessions lock NOT held.
std::optional<std::string> unknown_caller(Hub& hub, const std::string& member_id, const std::string& token);

/// The member's MemberView (record, live state and "billing.<id>").
/// REQUIRES: neither the db lock nor the sessions lock held.
Json member_view(Hub& hub, const CrewMember& member);

/// member_view for a caller that already holds the db lock (it takes the
/// sessions lock inside it). REQUIRES: db lock held, sessions lock NOT held.
Json member_view_locked(Hub& hub, Db& db, const CrewMember& member);

/// Emits "crew" with the member's view, read and sent in one hold of the db
/// lock; sends nothing when the member is gone or cannot be read.
/// REQUIRES: neither the db lock nor the sessions lock held.
void emit_crew(Hub& hub, const std::string& member_id);

}  // namespace pelk
