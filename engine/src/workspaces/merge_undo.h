// Undoing a failed merge into the main checkout: what the merge may change is
// noted just before it runs, and after a failure exactly that is put back.
// The commander's own files (untracked, or changed and not staged) that the
// merge did not write stay as they are.
//
// REQUIRES: the repository's RepoLock held from note_checkout to put_back.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"

namespace pelk {

/// The main checkout just before a merge, as far as the merge may change it.
struct CheckoutBefore {
  std::filesystem::path top;      // the main checkout's folder
  std::filesystem::path git_dir;  // its git folder (index, HEAD, MERGE_HEAD live here)
  std::string head;               // the commit at HEAD
  std::optional<std::string> index;  // the index file's bytes (none: there was none)
  /// git's small state files of a merge and their bytes (none: absent).
  std::vector<std::pair<std::string, std::optional<std::string>>> state_files;
  std::vector<std::string> absent;  // paths the merge may write that were not there
  std::vector<std::string> dirty;   // tracked paths whose file differed from the index
  std::vector<std::string> paths;   // every path the merge may write
  std::vector<std::filesystem::path> new_dirs;  // folders the merge may make, deepest first
};

/// Notes the main checkout `top` (git folder `git_dir`, HEAD at `head`) before
/// a merge that may write `paths` (relative to `top`, "/" separated).
Result<CheckoutBefore> note_checkout(const std::filesystem::path& top, const std::filesystem::path& git_dir,
                                     std::string head, std::vector<std::string> paths);

/// After a failed merge of commit `tip`, puts the main checkout back as
/// noted: git's own abort when the merge stopped half way, then the index,
/// git's state files and the files the merge wrote. Gives none when all is
/// back, else what could not be put back.
std::optional<std::string> put_back(const CheckoutBefore& before, const std::string& tip);

}  // namespace pelk
