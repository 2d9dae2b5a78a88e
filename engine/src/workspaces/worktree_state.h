// Whether a member's worktree is whole, and how a tree that is not is put
// out of the way.
//
// git marks a worktree it is still making: its administrative folder holds a
// "locked" file that reads "initializing" until the checkout has finished.
// When the engine is killed in the middle (and the git it runs with it), that
// mark stays, next to a partial checkout and no index. Such a tree is never
// worked in, committed or merged: it is set aside and made again. A tree that
// is to be removed is first renamed into <mission>/.pelk/removing, so that a
// removal cut off halfway leaves nothing at the member's folder; what waits
// there is deleted later.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "base/result.h"

namespace pelk {

/// How the member's worktree folder stands.
enum class TreeState {
  none,        // nothing there, or an empty folder
  whole,       // a worktree git finished making: the member's copy
  unfinished,  // git's making of it was cut off
  broken,      // something else: no .git file, git's record of it gone, or no index
  foreign,     // its .git is a folder: a repository of its own, left alone
};

/// The state of a worktree folder, and why when it is broken.
struct TreeCheck {
  TreeState state = TreeState::none;
  std::string reason;  // for broken: a short clause, e.g. "it has no .git file"
};

/// How the member's worktree folder stands, from its own ".git" file and the
/// folder that names. Reads a few small files, runs no git.
TreeCheck check_worktree(const std::filesystem::path& mission, std::string_view name);

/// True when git left one of the member's records marked as still being made.
bool making_was_cut_off(const std::filesystem::path& mission, std::string_view name);

/// Where removed trees wait to be deleted: <mission>/.pelk/removing.
std::filesystem::path removing_dir(const std::filesystem::path& mission);

/// Renames the member's folder (when there is one) to `to` and drops git's
/// records of it, so the branch is free for a new worktree. Nothing remains
/// at the member's folder once the rename is done.
/// REQUIRES: the member's TreeLock held.
Status set_aside(const std::filesystem::path& mission, std::string_view name, const std::filesystem::path& to);

/// Drops git's records of worktrees that are gone and stand in the member's
/// way: those of the member's folder while nothing is there, and those of
/// another folder, no longer there, that hold `branch`. Records git locked
/// are left alone. REQUIRES: the member's TreeLock held.
Status drop_stale_records(const std::filesystem::path& mission, std::string_view name, const std::string& branch);

/// A fresh place in removing_dir for the member's folder.
std::filesystem::path removing_place(const std::filesystem::path& mission, std::string_view name);

/// A free place for a broken tree that is kept: <mission>/.pelk/broken/<slug>,
/// with "-2", "-3", ... added when that is taken.
std::filesystem::path broken_place(const std::filesystem::path& mission, std::string_view name);

/// Deletes what waits in removing_dir, except folders another thread of the
/// engine is deleting now. Takes the RepoLock only to drop the empty folder.
void clear_removed(const std::filesystem::path& mission);

}  // namespace pelk
