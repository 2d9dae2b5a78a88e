// The processes that can write each tree, and holds that keep them still.
//
// A member's sandbox lets it write its work folder while the engine's own
// git (outside the sandbox) works in the same tree: a member that swaps a
// folder for a link at the right moment would have git read or write the
// file at the link's other end. So every sandboxed process that can write a
// tree is started through start_tree_writer, and every program the engine
// runs in that tree runs under a TreeHold, which stops those processes (all
// their threads, and whatever they started) first and lets them go after.
// No writer of a held tree starts until the hold ends.
//
// The registry's lock is the last of the engine's locks: nothing else is
// taken under it.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/process.h"
#include "base/result.h"

namespace pelk {

/// While it lives, every process that can write its tree is stopped.
class TreeHold {
 public:
  TreeHold(const TreeHold&) = delete;
  TreeHold& operator=(const TreeHold&) = delete;
  ~TreeHold();

 private:
  friend Result<std::unique_ptr<TreeHold>> hold_tree(const std::filesystem::path& tree);
  struct Key {
    pid_t pid;
    unsigned long long start_time;
  };
  explicit TreeHold(std::filesystem::path tree) : tree_(std::move(tree)) {}
  std::filesystem::path tree_;
  std::vector<Key> held_;
};

/// True when a process whose writable folder is `writable` can change files
/// that the engine's git reads or writes in `tree`: one lies in the other,
/// but for the engine's own folders and the git folder, which no sandbox
/// lets a member write, and a member's copy below the tree's ".pelk", where
/// no git of the tree works.
bool can_write_into(const std::filesystem::path& writable, const std::filesystem::path& tree);

/// Stops every registered process that can write `tree` and keeps each
/// stopped until the hold is gone (holds nest: a process goes on when the
/// last one that covers it ends). An error when one couldn't be held still.
/// Blocking: reads /proc.
Result<std::unique_ptr<TreeHold>> hold_tree(const std::filesystem::path& tree);

/// Waits until no hold covers `tree`, then runs `start` and records the
/// process it started as one that can write `tree` (itself and every process
/// below it), so that no hold misses it. REQUIRES: `start` takes no lock and
/// runs nothing that holds a tree. Blocking.
Result<Child> start_tree_writer(const std::filesystem::path& tree, const std::function<Result<Child>()>& start);

}  // namespace pelk
