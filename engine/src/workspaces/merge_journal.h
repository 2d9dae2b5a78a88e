// The merge journal's format: what a merge into a main checkout may change,
// kept in a folder of the engine's data folder just before it runs
// (workspaces/merge_undo.h notes it and puts it back).
//
// A journal's folder holds the manifest, the copies of the working files
// ("files/<n>"), of the index ("index") and of git's merge files
// ("state/<name>"), and once git runs, the file "git" naming it. The manifest
// is a header line, then fields each ended by a NUL (a path may hold any
// other byte); it is written last, synced and renamed into place, so a kill
// leaves a journal whole or none.
#pragma once

#include <sys/types.h>

#include <cstdint>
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

/// What the merge writes at a path: git's object id of the blob (a file's
/// bytes, a link's target), kMergeRemoves when it removes the path, or ""
/// when that isn't known (a journal of an earlier engine).
inline constexpr const char* kMergeRemoves = "-";

/// A path the merge writes that was there: where its copy is.
struct KeptPath {
  std::string path;                 // relative to the checkout, "/" separated
  std::optional<std::string> link;  // a symlink's target; else a file
  mode_t mode = 0;                  // a file's permission bits
  uintmax_t size = 0;               // a file's size
  std::string merged;               // what the merge writes there (see kMergeRemoves)
};

/// A path the merge writes that wasn't there.
struct AbsentPath {
  std::string path;
  std::string merged;
};

/// The main checkout just before a merge, as far as the merge may change it.
struct CheckoutBefore {
  MergeInto into;
  std::filesystem::path journal;  // the journal's folder
  pid_t engine_pid = 0;           // the engine that merged, and its start time
  unsigned long long engine_start = 0;
  bool index = false;                    // there was an index (its copy is kept)
  std::vector<std::string> state_files;  // git's merge files that were there (copies kept)
  std::vector<KeptPath> kept;            // paths the merge writes that were there
  std::vector<AbsentPath> absent;        // paths the merge writes that were not
  std::vector<std::string> new_dirs;     // folders the merge may make, deepest first
};

/// git's own files that a merge writes into the git folder.
inline constexpr const char* kMergeStateFiles[] = {"ORIG_HEAD", "MERGE_HEAD", "MERGE_MSG", "MERGE_MODE",
                                                   "AUTO_MERGE"};

/// One process named by its pid and start time.
struct ProcessId {
  pid_t pid = 0;
  unsigned long long start = 0;
};

/// The process `pid` as it runs now; none when there is none.
std::optional<ProcessId> process_id(pid_t pid);

/// True while the very process `p` runs (not another with its pid).
bool still_runs(const ProcessId& p);

/// The whole file at `p` as bytes; none when it can't be read.
std::optional<std::string> file_bytes(const std::filesystem::path& p);

/// True when something (a link too) stands at `p`.
bool exists_here(const std::filesystem::path& p);

/// The journal folder of the main checkout `top` under `journals`.
std::filesystem::path journal_of(const std::filesystem::path& journals, const std::filesystem::path& top);

/// Where the copy of `before.kept[i]` is.
std::filesystem::path kept_copy(const std::filesystem::path& journal, size_t i);

/// Writes the manifest of `before` into its journal (durably, whole or not at all).
Status write_manifest(const CheckoutBefore& before);

/// Reads a live journal; none when it has no manifest or one that isn't whole.
std::optional<CheckoutBefore> read_journal(const std::filesystem::path& journal);

/// Notes in the journal that `git` runs the merge.
void write_git_record(const std::filesystem::path& journal, const ProcessId& git);

/// The git recorded as running the merge, when it started.
std::optional<ProcessId> recorded_git(const std::filesystem::path& journal);

/// Drops a journal: the manifest first, so it is no longer live from then on.
void remove_journal(const std::filesystem::path& journal);

}  // namespace pelk
