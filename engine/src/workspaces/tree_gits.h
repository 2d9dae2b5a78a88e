// The engine's git runs in a member's copy, noted in the engine's data folder
// while they run. A kill of the engine cuts such a git (an add, a commit, a
// sync's merge) and leaves its lock files in the copy's git folder, where
// every later git of the copy would fail on them. The note names the engine
// and its git, so the lock files they left are cleared at the next start
// and before the engine's next git there; a lock file that a process holds
// open (a git of the member's own) stays.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <string_view>

#include "workspaces/git.h"

namespace pelk {

/// The folder of the notes in the engine's data folder.
std::filesystem::path tree_git_notes(const std::filesystem::path& data_dir);

/// At the engine's start: notes go to `notes` from now on, and the lock
/// files each earlier note's git left are cleared (a note whose engine or
/// git still runs is kept for the next git there).
void recover_tree_locks(const std::filesystem::path& notes);

/// Clears the lock files an earlier engine's git left in the member's copy
/// (its note names it, and neither runs any more). Nothing without a note.
/// REQUIRES: the member's TreeLock held.
void clear_left_tree_locks(const std::filesystem::path& mission, std::string_view name);

/// Notes, while it lives, that the engine runs git in the member's copy;
/// watch() makes a command note its git's pid once it runs.
/// REQUIRES: the member's TreeLock held.
class TreeGitNote {
 public:
  TreeGitNote(const std::filesystem::path& mission, std::string_view name);
  ~TreeGitNote();
  TreeGitNote(const TreeGitNote&) = delete;
  TreeGitNote& operator=(const TreeGitNote&) = delete;

  /// Makes `cmd` note its git in this note.
  void watch(GitCommand& cmd);

 private:
  void write(pid_t git) const;
  std::filesystem::path file_;
  std::string body_;
};

}  // namespace pelk
