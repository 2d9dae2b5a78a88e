// The hub's side of member worktrees: the setting "worktrees" and the
// member's mission read from the store, then the plain forms of
// workspaces/worktree.h.
//
// None of these functions may be called with the hub's database lock held:
// they read the store under the lock for one read each and release it before
// any git or file work.
#pragma once

#include <optional>
#include <string>

#include "base/result.h"
#include "db/records.h"
#include "workspaces/worktree.h"

namespace pelk {

class Hub;

/// Whether the member works in a worktree of its own. Takes the db lock briefly.
/// REQUIRES: db lock NOT held.
bool wants_worktree(Hub& hub, const CrewMember& member, const std::string& mission);

/// The member's working folder: its worktree when it may have one and the
/// worktree exists, else the mission folder. Creates nothing and runs no git.
/// REQUIRES: db lock NOT held.
Checkout checkout_of(Hub& hub, const CrewMember& member, const Island& mission);

/// Makes the worktree when wanted (a failure becomes a toast, and so does a
/// tree that wasn't whole and was made again) and gives the member's
/// checkout. Fails only once the engine stops, when a member that would
/// have a worktree can't be given one. REQUIRES: db lock NOT held.
Result<Checkout> prepare_checkout(Hub& hub, const CrewMember& member, const Island& mission);

/// The member's mission (path = main checkout) when the member has a worktree
/// of its own, else none. REQUIRES: db lock NOT held.
std::optional<Island> member_checkout(Hub& hub, const CrewMember& member);

/// The member's mission when the member may have a worktree of its own and
/// something stands at its worktree folder, whole or not: what a fire
/// retires. REQUIRES: db lock NOT held.
std::optional<Island> worktree_to_retire(Hub& hub, const CrewMember& member);

}  // namespace pelk
