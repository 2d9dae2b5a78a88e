// Holding a tree's writers still: real processes with threads and children
// of their own, started as sandboxed members are, stopped whole by a hold on
// the tree they write and let go when the last hold on it ends; a writer of
// another tree runs on, and a writer of a held tree starts only after.
#include <gtest/gtest.h>
#include <dirent.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <thread>

#include "base/process.h"
#include "base/process_tree.h"
#include "base/text_file.h"
#include "support/temp_dir.h"
#include "support/wait_until.h"
#include "workspaces/tree_writers.h"

namespace pelk::test {
namespace {
namespace fs = std::filesystem;

// A writer: a shell whose child Python counts in `file` from two threads.
constexpr const char* kCounter =
    "import threading, sys\n"
    "n = [0]\n"
    "def count():\n"
    "    while True:\n"
    "        n[0] += 1\n"
    "        if n[0] % 1000 == 0:\n"
    "            open(sys.argv[1], 'w').write(str(n[0]))\n"
    "threading.Thread(target=count, daemon=True).start()\n"
    "count()\n";

struct Writer {
  Child child;
  fs::path file;
};

Result<Child> spawn_counter(const fs::path& file) {
  SpawnOptions o;
  o.argv = {"/bin/sh", "-c", "python3 -c \"$0\" \"$1\" & wait", kCounter, file.string()};
  o.subreaper = true;
  return spawn_process(o);
}

Writer start_writer(const fs::path& tree, const fs::path& file) {
  auto child = start_tree_writer(tree, [&] { return spawn_counter(file); });
  EXPECT_TRUE(child.ok());
  return {child.ok() ? *child : Child{}, file};
}

// True when every thread of `pid` and of each process below it is stopped.
bool all_stopped(pid_t pid) {
  auto all = list_processes();
  auto tree = descendants_of(all, pid);
  tree.push_back(ProcessEntry{pid});
  for (const auto& e : tree) {
    std::string dir = "/proc/" + std::to_string(e.pid) + "/task";
    DIR* d = ::opendir(dir.c_str());
    if (!d) continue;
    while (dirent* t = ::readdir(d)) {
      if (t->d_name[0] == '.') continue;
      std::string stat = read_text_file(dir + "/" + t->d_name + "/stat").value_or("");
      size_t close = stat.rfind(')');
      if (close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'T') {
        ::closedir(d);
        return false;
      }
    }
    ::closedir(d);
  }
  return tree.size() >= 2;
}

// True once the count in `file` has moved on.
bool counts_on(const fs::path& file) {
  std::string before = read_text_file(file).value_or("");
  return wait_until([&] { return read_text_file(file).value_or("") != before; });
}

void end(const Writer& w) {
  kill_tree(w.child.pid, true);
  wait_process(w.child.pid);
}

TEST(TreeHold, StopsEveryWriterOfTheTreeWholeUntilTheLastHoldEnds) {
  TempDir tmp;
  const fs::path mission = tmp / "mission", copy = mission / ".pelk/worktrees/ann", other = tmp / "other";
  for (const auto& d : {copy, other}) fs::create_directories(d);
  Writer leader = start_writer(mission, tmp / "leader"), member = start_writer(copy, tmp / "member"),
         elsewhere = start_writer(other, tmp / "elsewhere");
  for (const auto* w : {&leader, &member, &elsewhere})
    ASSERT_TRUE(wait_until([&] { return fs::exists(w->file); })) << w->file;

  {
    auto hold = hold_tree(mission);
    ASSERT_TRUE(hold.ok()) << hold.error().text;
    EXPECT_TRUE(all_stopped(leader.child.pid));
    {
      auto again = hold_tree(mission);
      ASSERT_TRUE(again.ok());
    }
    // The first hold still holds; the member in its copy, where no git of
    // the main checkout works, and the writer of another tree run on.
    EXPECT_TRUE(all_stopped(leader.child.pid));
    EXPECT_TRUE(counts_on(member.file));
    EXPECT_TRUE(counts_on(elsewhere.file));
  }
  EXPECT_TRUE(counts_on(leader.file));

  {
    auto hold = hold_tree(copy);
    ASSERT_TRUE(hold.ok());
    EXPECT_TRUE(all_stopped(member.child.pid));
    EXPECT_TRUE(counts_on(leader.file));
  }
  EXPECT_TRUE(counts_on(member.file));
  for (const auto* w : {&leader, &member, &elsewhere}) end(*w);
}

TEST(TreeHold, AWriterOfAHeldTreeStartsOnlyAfterTheHold) {
  TempDir tmp;
  const fs::path mission = tmp / "mission";
  fs::create_directories(mission);
  std::atomic<bool> asked{false}, started{false};
  Writer late;
  std::thread starter;
  {
    auto hold = hold_tree(mission);
    ASSERT_TRUE(hold.ok());
    starter = std::thread([&] {
      asked = true;
      late = start_writer(mission, tmp / "late");
      started = true;
    });
    ASSERT_TRUE(wait_until([&] { return asked.load(); }));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_FALSE(started.load()) << "a writer started while its tree was held";
  }
  starter.join();
  EXPECT_TRUE(started.load());
  ASSERT_TRUE(wait_until([&] { return fs::exists(late.file); }));
  end(late);
}

TEST(TreeHold, WhoCanWriteIntoATree) {
  struct Case {
    const char* writable;
    const char* tree;
    bool writes;
  } cases[] = {
      {"/m", "/m", true},                     // the leader in the main checkout
      {"/m/sub", "/m", true},                 // a member of a mission inside the repository
      {"/m", "/m/sub", true},                 // the leader of the outer mission writes the inner one
      {"/m", "/m/.pelk/worktrees/ann", false},  // the engine's folders are read-only to members
      {"/m", "/m/.git", false},
      {"/m/.pelk/worktrees/ann", "/m", false},  // no git of the main checkout works in a copy
      {"/m", "/mx", false},
      {"/other", "/m", false},
  };
  for (const auto& c : cases) EXPECT_EQ(can_write_into(c.writable, c.tree), c.writes) << c.writable << " " << c.tree;
}

}  // namespace
}  // namespace pelk::test
