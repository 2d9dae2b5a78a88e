// Merging a done todo's work: the hub's side of merge_branch.
#include "hub/merge_done.h"

#include "db/db.h"
#include "hub/checkout.h"
#include "hub/hub.h"
#include "workspaces/merge.h"
#include "workspaces/merge_undo.h"

namespace pelk {

std::optional<std::string> merge_done_work(Hub& hub, const std::optional<std::string>& member_id, int64_t todo_id,
                                           std::string_view title, bool* cut) {
  if (!member_id) return std::nullopt;
  std::optional<CrewMember> member;
  {
    auto db = hub.lock_db();
    auto read = db->get_member(*member_id);
    if (read) member = *read;
  }
  if (!member) return std::nullopt;
  // Whatever stands at the member's worktree folder, whole or not: a tree
  // that isn't whole, or a repository that is gone, is refused with its
  // reason rather than passed over in silence.
  auto mission = worktree_to_retire(hub, *member);
  if (!mission) return std::nullopt;

  auto merged = merge_branch(merge_journals(hub.data_dir), mission->path, member->name, done_message(todo_id, title));
  if (merged.kind == MergeOutcome::Kind::merged) return merged.sentence;
  if (merged.kind == MergeOutcome::Kind::cut) {
    if (cut) *cut = true;
    return std::nullopt;
  }
  // The sentence names only a place that is there: the branch, else the
  // member's folder, else neither.
  const std::string work = member->name + "'s work for #" + std::to_string(todo_id) + " didn't merge.";
  const std::string reason = "Not merged: " + without_full_stop(merged.sentence) + ".";
  auto place = work_place(mission->path, member->name);
  if (place.branch) {
    hub.toast(work + " It's on " + *place.branch + ".", "warn");
    return reason + " The work is on branch " + *place.branch + ". Merge it yourself or ask " + member->name +
           " to sort it out.";
  }
  if (place.folder) {
    hub.toast(work + " It's in " + place.folder->string() + ".", "warn");
    return reason + " The work is in the folder " + place.folder->string() + ". Look at it yourself or ask " +
           member->name + " to sort it out.";
  }
  hub.toast(work, "warn");
  return reason + " Ask " + member->name + " to sort it out.";
}

}  // namespace pelk
