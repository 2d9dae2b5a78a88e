// The hub's side of member worktrees: settings and records read from the store.
#include "hub/checkout.h"

#include <filesystem>
#include <system_error>

#include "db/db.h"
#include "hub/hub.h"
#include "workspaces/git_cut.h"

namespace pelk {
namespace fs = std::filesystem;

namespace {

// The setting "worktrees", read only for a member that could have a worktree.
std::optional<std::string> worktrees_setting(Hub& hub, const CrewMember& member) {
  if (!worktree_allowed(member, std::nullopt)) return std::nullopt;
  auto db = hub.lock_db();
  return db->get_setting("worktrees");
}

std::optional<Island> mission_of(Hub& hub, const CrewMember& member) {
  auto db = hub.lock_db();
  auto read = db->get_island(member.island_id);
  if (!read) return std::nullopt;
  return *read;
}

}  // namespace

bool wants_worktree(Hub& hub, const CrewMember& member, const std::string& mission) {
  return wants_worktree_with(member, worktrees_setting(hub, member), mission);
}

Checkout checkout_of(Hub& hub, const CrewMember& member, const Island& mission) {
  // Whether the worktree exists decides; a tree exists only where there was
  // a commit to make it from, so the commit is not asked for again.
  return checkout_from(member, worktrees_setting(hub, member), mission);
}

Result<Checkout> prepare_checkout(Hub& hub, const CrewMember& member, const Island& mission) {
  const bool wanted = wants_worktree(hub, member, mission.path);
  // Once the engine stops, git runs are refused: a member that would have a
  // copy of its own is not started in the main checkout for want of one.
  if (!wanted && git_run_refused() && worktree_allowed(member, worktrees_setting(hub, member)))
    return engine_stopping();
  if (wanted) {
    std::string remade;
    auto made = ensure_worktree(mission.path, member.name, &remade);
    // A stop cut the making: no one is left to read the toast.
    if (!made && is_engine_stopping(made.error())) return made.error();
    if (!made)
      hub.toast(member.name + " shares the main checkout: couldn't make their own (" + made.error().text + ").",
                "warn");
    else if (!remade.empty())
      hub.toast(remade, "warn");
  }
  return checkout_with(wanted, member, mission);
}

std::optional<Island> member_checkout(Hub& hub, const CrewMember& member) {
  std::optional<Island> mission = mission_of(hub, member);
  if (!mission) return std::nullopt;
  if (checkout_of(hub, member, *mission).path == mission->path) return std::nullopt;
  return mission;
}

std::optional<Island> worktree_to_retire(Hub& hub, const CrewMember& member) {
  std::optional<Island> mission = mission_of(hub, member);
  if (!mission || !worktree_allowed(member, worktrees_setting(hub, member))) return std::nullopt;
  std::error_code ec;
  if (fs::symlink_status(worktree_path(mission->path, member.name), ec).type() == fs::file_type::not_found)
    return std::nullopt;
  return mission;
}

}  // namespace pelk
