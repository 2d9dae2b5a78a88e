// Members' worktrees made side by side, and merges into the main checkout
// while a worktree is being made: a creation that git holds at a gated
// filter in the middle of its checkout holds up neither another creation nor
// a merge (its checkout runs behind the merge for the CPU and the disk), and
// none of them damages another's tree or the main checkout.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <algorithm>
#include <cerrno>
#include <future>
#include <set>

#include "workspaces/merge.h"
#include "workspaces/worktree.h"
#include "workspaces/worktree_state.h"
#include "workspaces_gated_repo.h"

namespace pelk {
namespace {
using namespace testing_repo;

class SideBySide : public ::testing::Test {
 protected:
  void SetUp() override { isolated_home(); }
  void TearDown() override { gated.open(); }

  // The tree is whole, holds every file of the commit and nothing else changed.
  void expect_whole(const std::string& name) {
    SCOPED_TRACE(name);
    fs::path tree = worktree_path(mission, name);
    EXPECT_EQ(check_worktree(mission, name).state, TreeState::whole);
    EXPECT_TRUE(fs::exists(tree / gated.first_file()));
    EXPECT_TRUE(fs::exists(tree / gated.last_file()));
    EXPECT_EQ(read_file(tree / "m-gate.txt"), "the middle\n");
    EXPECT_EQ(git(tree, {"status", "--porcelain"}), "");
    EXPECT_EQ(git(tree, {"symbolic-ref", "--short", "HEAD"}), branch_name(name));
  }

  TempDir tmp;
  GatedRepo gated{tmp.path / "mission", tmp.path / "gate", 300};
  fs::path mission = gated.dir();
};

TEST_F(SideBySide, AMergeIsNotHeldUpByAnotherMembersTreeBeingMade) {
  auto ann = ensure_worktree(mission, "Ann");
  ASSERT_TRUE(ann.ok()) << ann.error().text;
  write_file(*ann / "ann.txt", "Ann's work\n");

  gated.close();
  auto bob = std::async(std::launch::async, [&] { return ensure_worktree(mission, "Bob"); });
  OpenGateAtEnd open_at_end{gated};  // before Bob's making is waited for
  ASSERT_TRUE(gated.wait_entered(3 * test::kEventWaitMs)) << "Bob's checkout never reached the gate";
  // The checkout runs behind the merge for the CPU and the disk.
  errno = 0;
  const int ours = getpriority(PRIO_PROCESS, 0);
  ASSERT_EQ(errno, 0);
  EXPECT_EQ(gated.checkout_nice(), std::to_string(std::min(19, ours + kBackgroundNice)));
  auto merged = merge_branch(journals_beside(mission), mission, "Ann", "#1 Ann's work");
  ASSERT_TRUE(merged.merged()) << merged.sentence;
  EXPECT_EQ(merged.sentence, "Merged into main.");
  EXPECT_EQ(read_file(mission / "ann.txt"), "Ann's work\n");
  // All of that while Bob's checkout still waits at the gate.
  EXPECT_EQ(bob.wait_for(std::chrono::seconds(0)), std::future_status::timeout);

  gated.open();
  auto made = bob.get();
  ASSERT_TRUE(made.ok()) << made.error().text;
  expect_whole("Bob");
  EXPECT_EQ(git(mission, {"status", "--porcelain"}), "");
  EXPECT_EQ(git(mission, {"log", "-1", "--format=%s"}), "Merge pelk/ann: #1 Ann's work");
}

// Two members' trees wait at the gate at once (and a second start of one of
// them waits for that member's own making): once it opens, each tree is
// whole on its own branch, git knows both, and the main checkout is as it was.
TEST_F(SideBySide, TwoTreesAreMadeAtOnceAndNeitherIsDamaged) {
  const std::string head = git(mission, {"rev-parse", "HEAD"});
  gated.close();
  std::vector<std::future<Result<fs::path>>> making;
  // A failed wait opens the gate before the makings are waited for.
  OpenGateAtEnd open_at_end{gated};
  for (const char* name : {"Ann", "Bob", "Ann"})
    making.push_back(std::async(std::launch::async, [&, name] { return ensure_worktree(mission, name); }));
  // A disk shared with other checkouts can be slow to get both to the gate.
  ASSERT_TRUE(test::wait_until([&] { return gated.entries() >= 2; }, 3 * test::kEventWaitMs))
      << gated.entries() << " checkouts at the gate";
  gated.open();
  for (auto& m : making) {
    auto r = m.get();
    ASSERT_TRUE(r.ok()) << r.error().text;
  }
  EXPECT_EQ(gated.entries(), 2u);
  expect_whole("Ann");
  expect_whole("Bob");
  std::set<std::string> listed;
  for (std::string_view rest = git(mission, {"worktree", "list", "--porcelain"}); !rest.empty();) {
    size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    if (line.rfind("branch ", 0) == 0) listed.emplace(line.substr(7));
    rest = nl == std::string_view::npos ? "" : rest.substr(nl + 1);
  }
  EXPECT_EQ(listed, (std::set<std::string>{"refs/heads/main", "refs/heads/pelk/ann", "refs/heads/pelk/bob"}));
  EXPECT_EQ(git(mission, {"rev-parse", "HEAD", "pelk/ann", "pelk/bob"}), head + "\n" + head + "\n" + head);
  EXPECT_EQ(git(mission, {"status", "--porcelain"}), "");
  EXPECT_EQ(git_code(mission, {"fsck", "--no-progress"}), 0);
  // The exclude line went in once, whoever wrote it.
  std::string exclude = read_file(mission / ".git/info/exclude");
  EXPECT_EQ(exclude.find("/.pelk/"), exclude.rfind("/.pelk/"));
}

}  // namespace
}  // namespace pelk
