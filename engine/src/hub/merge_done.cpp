// Merging a done todo's work: the hub's side of merge_branch.
#include "hub/merge_done.h"

#include "hub/checkout.h"
#include "hub/hub.h"
#include "workspaces/merge.h"

namespace pelk {

std::optional<std::string> merge_done_work(Hub& hub, const std::optional<std::string>& member_id, int64_t todo_id,
                                           std::string_view title) {
  if (!member_id) return std::nullopt;
  std::optional<CrewMember> member;
  {
    auto db = hub.lock_db();
    auto read = db->get_member(*member_id);
    if (read) member = *read;
  }
  if (!member) return std::nullopt;
  auto mission = member_checkout(hub, *member);
  if (!mission) return std::nullopt;

  auto merged = merge_branch(mission->path, member->name, done_message(todo_id, title));
  if (merged) return *merged;
  const std::string branch = branch_name(member->name);
  hub.toast(member->name + "'s work for #" + std::to_string(todo_id) + " didn't merge. It's on " + branch + ".",
            "warn");
  return "Not merged: " + merged.error().text + ". The work is on branch " + branch + ". Merge it yourself or ask " +
         member->name + " to sort it out.";
}

}  // namespace pelk
