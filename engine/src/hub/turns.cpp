// The turn start up to the hand-over to the agent. The hand-over itself (a
// Claude Code process fed over stream-json, or a terminal engine's
// pseudo-terminal) plugs in at deliver().
#include "hub/turns.h"

#include "base/text.h"
#include "hub/hub.h"
#include "hub/member_state.h"
#include "sessions/chat.h"
#include "workspaces/worktree.h"

namespace pelk {

namespace {

constexpr size_t kTaskLineChars = 120;

// Hands the text to the member's agent and sets the member's state for it.
Status deliver(const TurnRequest& req, const CrewMember& member, const Island& mission) {
  if (member.engine == "claude") {
    // Where a started agent would work: its own worktree when it wants one.
    (void)prepare_checkout(*req.hub, member, mission);
    set_member_state(*req.hub, req.member_id, std::string("working"), StationLabel{"chart", "thinking"});
  } else {
    set_member_state(*req.hub, req.member_id, std::string("working"), StationLabel{"work", "working"});
  }
  return {};
}

}  // namespace

Status run_turn(const TurnRequest& req) {
  Hub& hub = *req.hub;
  CrewMember member;
  Island mission;
  {
    auto db = hub.lock_db();
    auto m = db->get_member(req.member_id);
    if (!m) return m.error();
    if (!m->has_value()) return Error("No such squad member.");
    member = std::move(**m);
  }
  if (!req.pictures.empty() && member.engine != "claude")
    return Error(member.name + " runs in a terminal, which can't take pictures. Only Claude Code chats can.");
  {
    auto db = hub.lock_db();
    auto island = db->get_island(member.island_id);
    if (!island) return island.error();
    if (!island->has_value()) return Error("That squad member's mission is gone.");
    mission = std::move(**island);
  }
  {
    std::lock_guard<std::mutex> g(hub.sessions_mutex);
    auto it = hub.sessions.find(req.member_id);
    if (it != hub.sessions.end() && it->second.streak.tripped && req.kind == "me")
      return Error(member.name + " is held by the breaker. Let them carry on, or stop them, first.");
  }
  Json body{{"kind", req.kind}, {"text", req.text}};
  if (!req.pictures.empty()) body["images"] = req.pictures.size();
  post_message(hub, req.member_id, std::move(body));
  if (req.kind == "job" || req.kind == "me") {
    std::string line = req.text.substr(0, req.text.find('\n'));
    auto db = hub.lock_db();
    auto st = db->exec("UPDATE crew SET task=?2 WHERE id=?1", {req.member_id, shorten(line, kTaskLineChars)});
    if (!st) return st.error();
  }
  return deliver(req, member, mission);
}

Status wake(const std::shared_ptr<Hub>& hub, const std::string& member_id, const std::string& text,
            const std::string& kind) {
  return run_turn(TurnRequest{hub, member_id, text, kind, {}});
}

}  // namespace pelk
