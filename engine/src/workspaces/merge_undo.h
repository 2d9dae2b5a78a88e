// Undoing a merge into the main checkout that failed or was cut off: what the
// merge writes is copied into a journal (workspaces/merge_journal.h) just
// before it runs, and after a failure, a stop or a kill exactly what the
// merge left is put back.
//
// Putting back runs no git (a stop refuses git runs, and a filter may be the
// very thing that hangs): HEAD is read from the git folder, and the working
// files, the index and git's merge files are compared with their copies and
// with what the merge writes. Only what is the merge's is undone: a file the
// commander changed or made after the cut (while the engine was down), an
// index the commander changed, a stash or a branch switch stay as they are.
// The commander's own files that the merge doesn't write are never touched.
//
// The working files are reached below a descriptor of the checkout's top,
// never through a link (workspaces/beneath.h): a folder swapped with a link
// meanwhile leads nothing outside the checkout.
//
// A journal lives in the engine's data folder (no member can write there).
// The copies stay in the page cache: enough for a kill of the engine; the
// manifest's sizes show a copy that a power cut lost.
//
// REQUIRES: the repository's RepoLock held from note_checkout to put_back
// (recover_checkouts runs at the start, before anything else can merge).
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "workspaces/merge_journal.h"

namespace pelk {

/// A path the merge writes, as "diff-tree" of HEAD and the merge's result
/// gives it: git's id of the blob it writes there, or kMergeRemoves.
struct MergedPath {
  std::string path;  // relative to the checkout, "/" separated
  std::string blob;
};

/// The folder of the merge journals in the engine's data folder.
std::filesystem::path merge_journals(const std::filesystem::path& data_dir);

/// git's lock files whose leftovers make a merge fail part way: the index,
/// HEAD, ORIG_HEAD and the branch `ref` of the main checkout.
std::vector<std::filesystem::path> merge_lock_files(const std::filesystem::path& git_dir,
                                                    const std::filesystem::path& common, const std::string& ref);

/// The commit HEAD of `git_dir` stands at, read from its files (HEAD, the
/// loose ref, else packed-refs); none when it can't be read.
std::optional<std::string> head_in_files(const std::filesystem::path& git_dir, const std::filesystem::path& common);

/// Puts the main checkout `top` back from the journal an earlier merge left
/// under `journals` (a kill cut it off and the start couldn't put it back
/// then), once the git that merged has ended (it is waited for a while).
/// Fails, saying why, when something of the merge's can't be put back yet.
Status put_back_earlier(const std::filesystem::path& journals, const std::filesystem::path& top);

/// Keeps the main checkout before a merge that writes `paths` in a live
/// journal under `journals`; one an earlier merge left there
/// (put_back_earlier) refuses it.
Result<CheckoutBefore> note_checkout(const std::filesystem::path& journals, MergeInto into,
                                     const std::vector<MergedPath>& paths);

/// Notes in the journal that git runs the merge as `pid`.
void note_git(const CheckoutBefore& before, pid_t pid);

/// When a put-back runs.
enum class PutBackWhen {
  // Right after the merge's git ended in this engine: what differs from the
  // copies is the merge's (the index git refreshed among it).
  right_after,
  // Later: a kill cut the merge off, and the commander may have worked in
  // the checkout since. Only a path that holds what the merge writes there
  // (or nothing, where git had removed a file to write it again) is put
  // back; the index and git's merge files only when git got as far as its
  // merge files, and ORIG_HEAD when it holds what the merge wrote there.
  later,
};

/// After a failed or cut merge, puts back what the merge left, runs no git:
/// the lock files the engine's git left, the working files the merge wrote
/// (a path that holds anything else stays as it is), the index and git's
/// merge files. A HEAD that moved (the merge was made, or the commander
/// committed) leaves everything as it is, and so does the merge's git while
/// it still runs. Success drops the journal; a failure says what could not
/// be put back, and the journal stays for another try.
Status put_back(const CheckoutBefore& before, PutBackWhen when = PutBackWhen::later);

/// Drops the journal of a merge that was made.
void drop_journal(const CheckoutBefore& before);

/// At the engine's start, before any merge or dispatch: puts back every main
/// checkout a merge left in `journals` (a kill cut it off), unless the engine
/// that made it still runs. A journal that can't be put back yet stays; the
/// next merge into that checkout tries again and says why it can't.
void recover_checkouts(const std::filesystem::path& journals);

}  // namespace pelk
