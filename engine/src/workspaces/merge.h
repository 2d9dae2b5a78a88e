// Sync and merge of member work: before a job the main checkout's commit is
// brought into the member's worktree; when a todo is done the member's branch
// is committed, checked and merged into the main checkout's branch.
//
// Everything runs on the caller's thread. REQUIRES: db lock NOT held.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "workspaces/merge_undo.h"

namespace pelk {

/// Brings the main checkout's HEAD into the member's worktree (fast-forward,
/// else a merge commit, else aborted). Gives a note for the job, or none.
/// Holds the member's TreeLock throughout.
std::optional<std::string> sync_from_main(const std::filesystem::path& mission, std::string_view name);

/// How a merge of a member's branch ended.
struct MergeOutcome {
  enum class Kind {
    merged,   // made, or nothing to merge: `sentence` says which
    refused,  // not made: `sentence` is the plain reason
    cut,      // the engine's stop cut it off: it is to be made again
  };
  Kind kind = Kind::refused;
  std::string sentence;
  /// True when it was merged (or there was nothing to merge).
  bool merged() const { return kind == Kind::merged; }
};

/// Commits leftover work on the member's branch, checks what it changes and
/// merges it into the main checkout's branch. A refusal, a failure or a cut
/// leaves the main checkout as it was: before the merge runs, what it may
/// change is kept in a journal under `journals` (workspaces/merge_undo.h).
/// Waits for the member's TreeLock, then the repository's RepoLock, and holds
/// both throughout.
MergeOutcome merge_branch(const std::filesystem::path& journals, const std::filesystem::path& mission,
                          std::string_view name, const std::string& message);

/// What merging `tip` into `head` makes, without writing anything: the
/// result's tree, and the first clash git reports ("CONFLICT (...): ...").
struct MergeResult {
  std::string tree;
  std::optional<std::string> clash;
};

/// Works out the merge of `tip` into `head` in the mission's repository as
/// git's merge makes it (merge-tree), writing no file of the checkout.
Result<MergeResult> merge_result(const std::filesystem::path& mission, const std::string& head,
                                 const std::string& tip);

/// The paths a merge whose result is `tree` writes into a checkout at
/// `head`, each with the blob it writes there (or kMergeRemoves).
Result<std::vector<MergedPath>> merged_paths(const std::filesystem::path& mission, const std::string& head,
                                             const std::string& tree);

/// Where a member's work is kept after its merge failed: the branch when the
/// mission's repository has it, else the worktree folder when it is there.
struct WorkPlace {
  std::optional<std::string> branch;
  std::optional<std::filesystem::path> folder;
};

/// Looks for the member's branch, then for its worktree folder.
WorkPlace work_place(const std::filesystem::path& mission, std::string_view name);

/// The text trimmed, without the full stops at its end (a reason that goes
/// inside a sentence of its own).
std::string without_full_stop(std::string_view text);

/// The problems in a "diff-tree -r -z" listing that the commander must look at
/// first, in listing order.
std::vector<std::string> forbidden_changes(std::string_view listing);

/// The commit message of a done todo: "#<id> <title cut to 72 characters>".
std::string done_message(int64_t todo_id, std::string_view title);

}  // namespace pelk
