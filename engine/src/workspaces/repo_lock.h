// One git step at a time per repository: a merge into the main checkout and
// every `git worktree add`/`prune`/`remove` change the repository's shared
// state (HEAD, the index, the worktree list), so two of them in the same
// repository must not overlap. Steps in different repositories run side by side.
#pragma once

#include <filesystem>
#include <mutex>

namespace pelk {

/// Holds the lock of one repository until it goes out of scope. The same
/// thread may take it again inside. A thread waiting for it blocks: a merge
/// holds it for all of its git runs.
class RepoLock {
 public:
  /// Waits for the repository of `folder` (a main checkout or one of its
  /// worktrees), found by its common git folder. A folder outside any
  /// repository gets a lock of its own path.
  explicit RepoLock(const std::filesystem::path& folder);

 private:
  std::unique_lock<std::recursive_mutex> hold_;
};

/// The key RepoLock uses for `folder`: the canonical common git folder.
std::filesystem::path repo_key(const std::filesystem::path& folder);

}  // namespace pelk
