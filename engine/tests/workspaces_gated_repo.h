// A mission repository of a few thousand small files whose checkout can be
// held halfway: git passes one file in the middle ("m-gate.txt") through the
// "gate" filter, which waits until the test opens the gate. A kill while git
// waits there leaves a tree with the files before the gate and none after.
#pragma once

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "base/clock.h"
#include "base/text.h"
#include "support/wait_until.h"
#include "workspaces_repo.h"

namespace pelk::testing_repo {

class GatedRepo {
 public:
  /// Makes the repository at `dir` on branch "main" with `per_side` files
  /// under "a/" and as many under "z/"; the gate starts open.
  GatedRepo(fs::path dir, fs::path gate, int per_side) : dir_(std::move(dir)), gate_(std::move(gate)), n_(per_side) {
    fs::create_directories(gate_);
    write_file(gate_ / "open", "");
    fs::path script = gate_ / "gate.sh";
    write_file(script, "#!/bin/sh\nnice > '" + (gate_ / "nice").string() + "'\necho in >> '" +
                           (gate_ / "entered").string() + "'\nwhile [ ! -e '" +
                           (gate_ / "open").string() + "' ]; do sleep 0.02; done\nexec cat\n");
    fs::permissions(script, fs::perms::owner_all);
    fs::create_directories(dir_);
    git(dir_, {"init", "-q"});
    git(dir_, {"config", "filter.gate.smudge", script.string()});
    git(dir_, {"config", "gc.auto", "0"});
    write_file(dir_ / ".gitattributes", "m-gate.txt filter=gate\n");
    write_file(dir_ / "m-gate.txt", "the middle\n");
    for (const char* side : {"a", "z"})
      for (int i = 0; i < n_; ++i) write_file(dir_ / side / file_name(i), std::string(side) + std::to_string(i) + "\n");
    git(dir_, {"add", "-A"});
    git(dir_, {"commit", "-q", "-m", "many files"});
  }

  const fs::path& dir() const { return dir_; }
  int file_count() const { return 2 * n_ + 2; }
  /// The first and the last file of a checkout, relative to its folder.
  fs::path first_file() const { return fs::path("a") / file_name(0); }
  fs::path last_file() const { return fs::path("z") / file_name(n_ - 1); }

  void close() {
    fs::remove(gate_ / "open");
    fs::remove(gate_ / "entered");
  }
  void open() { write_file(gate_ / "open", ""); }
  /// Waits until git has reached the gate; false after `ms`.
  bool wait_entered(int ms = test::kEventWaitMs) const {
    return test::wait_until([&] { return fs::exists(gate_ / "entered"); }, ms, 5);
  }
  /// The nice value the checkout that last reached the gate ran at.
  std::string checkout_nice() const { return std::string(trim(read_file(gate_ / "nice"))); }
  /// How many times git has reached the gate since it was closed.
  size_t entries() const {
    std::string s = read_file(gate_ / "entered");
    return static_cast<size_t>(std::count(s.begin(), s.end(), '\n'));
  }

  /// Starts `git worktree add` of `branch` (made from HEAD when `new_branch`)
  /// at `tree` as the engine would, kills git's whole process group at the
  /// gate, and opens the gate again: the tree is left as a kill in the middle
  /// of its making leaves it.
  void cut_off_worktree_add(const fs::path& tree, const std::string& branch, bool new_branch = true) {
    std::vector<std::string> args = {"worktree", "add", "-q"};
    if (new_branch)
      args.insert(args.end(), {"-b", branch, "--", tree.string(), "HEAD"});
    else
      args.insert(args.end(), {"--", tree.string(), branch});
    ASSERT_NO_FATAL_FAILURE(cut_at_the_gate(args));
    ASSERT_TRUE(fs::exists(tree / first_file()));
    ASSERT_FALSE(fs::exists(tree / last_file()));
  }

  /// Starts git with `args` in the repository as the tester, kills git's
  /// whole process group once it waits at the gate, and opens the gate again.
  void cut_at_the_gate(const std::vector<std::string>& args) {
    close();
    SpawnOptions o;
    o.argv = {"git", "-C", dir_.string(), "-c", "user.name=Tester", "-c", "user.email=tester@example.com"};
    o.argv.insert(o.argv.end(), args.begin(), args.end());
    auto child = spawn_process(o);
    ASSERT_TRUE(child.ok());
    bool reached = wait_entered();
    ::kill(-child->pid, SIGKILL);
    wait_process(child->pid);
    open();
    ASSERT_TRUE(reached) << "git never reached the gate";
  }

 private:
  static std::string file_name(int i) {
    std::string s = std::to_string(i);
    return std::string(5 - std::min<size_t>(5, s.size()), '0') + s + ".txt";
  }
  fs::path dir_, gate_;
  int n_;
};

/// Opens the gate when it goes out of scope, so git never waits at it after
/// the test, however the test ends.
struct OpenGateAtEnd {
  GatedRepo& repo;
  ~OpenGateAtEnd() { repo.open(); }
};

}  // namespace pelk::testing_repo
