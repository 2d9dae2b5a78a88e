// One git step at a time where a repository's shared state is written: a
// merge into the main checkout, the done commit on its branch, and the
// removal of a member's worktree. Making a worktree touches only the new
// worktree, its record and its own branch, so it does not take this lock:
// creations run side by side (a few at once, CreationSlot) and never
// hold up a merge. Steps in different repositories run side by side.
#pragma once

#include <filesystem>
#include <mutex>

namespace pelk {

/// Holds the lock of one repository until it goes out of scope. The same
/// thread may take it again inside. A thread waiting for it blocks (a merge
/// holds it for all of its git runs) until the engine's git runs are cut
/// (workspaces/git_cut.h): then it gives up, and held() says so.
class RepoLock {
 public:
  /// Waits for the repository of `folder` (a main checkout or one of its
  /// worktrees), found by its common git folder. A folder outside any
  /// repository gets a lock of its own path.
  explicit RepoLock(const std::filesystem::path& folder);

  /// False when the wait was given up because the engine stops.
  bool held() const { return hold_.owns_lock(); }

 private:
  std::unique_lock<std::recursive_timed_mutex> hold_;
};

/// The key RepoLock uses for `folder`: the canonical common git folder.
std::filesystem::path repo_key(const std::filesystem::path& folder);

/// Holds the lock of one member's worktree folder: its making, its removal and
/// the engine's git steps in it (a job's sync, a close's commit) never
/// overlap, and two starts of one member make it once.
class TreeLock {
 public:
  /// Waits for the worktree folder `tree`.
  explicit TreeLock(const std::filesystem::path& tree);

 private:
  std::unique_lock<std::recursive_timed_mutex> hold_;
};

/// One of the engine's places for making a worktree (half as many as the
/// machine has cores, at least 2): a checkout of a large repository is disk
/// and CPU work, and more of them at once only slow each other and merges down.
class CreationSlot {
 public:
  /// Waits for a free place.
  CreationSlot();
  ~CreationSlot();
  CreationSlot(const CreationSlot&) = delete;
  CreationSlot& operator=(const CreationSlot&) = delete;
};

}  // namespace pelk
