// The hub's side of member worktrees: settings and records read from the store.
#include "hub/hub.h"
#include "workspaces/worktree.h"

namespace pelk {

// The role and lane are checked before the db lock is taken; otherwise the stored "worktrees"
// setting, which may be absent, decides.
bool wants_worktree(Hub& hub, const CrewMember& member, const std::string& mission) {
  if (member.role == "Captain" || member.lane == "READ") return false;
  std::optional<std::string> setting;
  {
    auto db = hub.lock_db();
    setting = db->get_setting("worktrees");
  }
  return wants_worktree_with(member, setting, mission);
}

Checkout checkout_of(Hub& hub, const CrewMember& member, const Island& mission) {
  return checkout_with(wants_worktree(hub, member, mission.path), member, mission);
}

// A failed ensure_worktree only raises a warning toast; the start goes on.
Checkout prepare_checkout(Hub& hub, const CrewMember& member, const Island& mission) {
  const bool wanted = wants_worktree(hub, member, mission.path);
  if (wanted) {
    auto made = ensure_worktree(mission.path, member.name);
    if (!made)
      hub.toast(member.name + " shares the main checkout: couldn't make their own (" + made.error().text + ").",
                "warn");
  }
  return checkout_with(wanted, member, mission);
}

// The mission comes back only when the member's checkout path differs from the mission's own path;
// none when the mission can't be read or the main checkout is shared.
std::optional<Island> member_checkout(Hub& hub, const CrewMember& member) {
  std::optional<Island> mission;
  {
    auto db = hub.lock_db();
    auto read = db->get_island(member.island_id);
    if (read) mission = *read;
  }
  if (!mission) return std::nullopt;
  if (checkout_of(hub, member, *mission).path == mission->path) return std::nullopt;
  return mission;
}

}  // namespace pelk
