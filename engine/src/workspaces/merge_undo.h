// Undoing a merge into the main checkout that failed or was cut off: what the
// merge may change is copied into a journal just before it runs, and after a
// failure, a stop or a kill exactly that is put back.
//
// Putting back runs no git (a stop refuses git runs, and a filter may be the
// very thing that hangs): HEAD is read from the git folder, and the index,
// git's merge files and the working files are restored from their copies.
// The commander's own files (untracked, or changed and not staged) that the
// merge did not write stay as they are; those it may write are copied too.
//
// A journal is a folder of the engine's data folder (no member can write
// there), one per main checkout; it is live once its manifest is, which is
// written last, synced and renamed into place, so a kill leaves a journal
// whole or none. The copies stay in the page cache: enough for a kill of the
// engine; the manifest's sizes show a copy that a power cut lost.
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

namespace pelk {

/// The merge about to run into a main checkout.
struct MergeInto {
  std::filesystem::path top;      // the main checkout's folder
  std::filesystem::path git_dir;  // its git folder (index, HEAD, MERGE_HEAD live here)
  std::filesystem::path common;   // the repository's common git folder (refs live here)
  std::string head;               // the commit at HEAD
  std::string ref;                // the branch HEAD names ("refs/heads/main")
  std::string tip;                // the commit merged
};

/// A path the merge may write that was there: where its copy is.
struct KeptPath {
  std::string path;                 // relative to the checkout, "/" separated
  std::optional<std::string> link;  // a symlink's target; else a file
  mode_t mode = 0;                  // a file's permission bits
  uintmax_t size = 0;               // a file's size
};

/// The main checkout just before a merge, as far as the merge may change it.
struct CheckoutBefore {
  MergeInto into;
  std::filesystem::path journal;  // the journal's folder
  pid_t engine_pid = 0;           // the engine that merged, and its start time
  unsigned long long engine_start = 0;
  bool index = false;                    // there was an index (its copy is kept)
  std::vector<std::string> state_files;  // git's merge files that were there (copies kept)
  std::vector<KeptPath> kept;            // paths the merge may write that were there
  std::vector<std::string> absent;       // paths the merge may write that were not
  std::vector<std::string> new_dirs;     // folders the merge may make, deepest first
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
/// Gives none when there is none or all is back, else why not.
std::optional<std::string> put_back_earlier(const std::filesystem::path& journals, const std::filesystem::path& top);

/// Keeps the main checkout before a merge that may write `paths` (relative
/// to the checkout, "/" separated) in a live journal under `journals`; one
/// an earlier merge left there (put_back_earlier) refuses it.
Result<CheckoutBefore> note_checkout(const std::filesystem::path& journals, MergeInto into,
                                     const std::vector<std::string>& paths);

/// Notes in the journal that git runs the merge as `pid`.
void note_git(const CheckoutBefore& before, pid_t pid);

/// After a failed or cut merge, puts the main checkout back as noted, runs
/// no git: the lock files the engine's git left, the working files, the
/// index and git's merge files. A HEAD that moved (the merge was made, or
/// the commander committed) leaves everything as it is, and so does the
/// merge's git while it still runs. Gives none when all is back; else what
/// could not be, and the journal stays for another try.
std::optional<std::string> put_back(const CheckoutBefore& before);

/// Drops the journal of a merge that was made.
void drop_journal(const CheckoutBefore& before);

/// At the engine's start, before any merge or dispatch: puts back every main
/// checkout a merge left in `journals` (a kill cut it off), unless the engine
/// that made it still runs. A journal that can't be put back yet stays; the
/// next merge into that checkout tries again and says why it can't.
void recover_checkouts(const std::filesystem::path& journals);

}  // namespace pelk
