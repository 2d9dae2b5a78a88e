// Member worktrees whose making or removal was cut off, and worktree steps of
// many members at once: first on the worktree functions with real git, then
// through the real engine, killed with the git it runs in the middle of a step.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <thread>

#include "squad_engine_fixture.h"
#include "workspaces/worktree.h"
#include "workspaces/worktree_state.h"
#include "workspaces_gated_repo.h"

namespace pelk {
namespace {
using namespace testing_repo;

CrewMember builder(const std::string& name) {
  CrewMember m;
  m.name = name;
  m.role = "Builder";
  m.lane = "WRITE";
  return m;
}

// A listing cut to its first five lines, so a failure shows what went wrong
// and not thousands of lines of it.
std::string first_lines(const std::string& all) {
  size_t end = 0;
  for (int lines = 0; lines < 5; ++lines) {
    end = all.find('\n', end);
    if (end == std::string::npos) return all;
    ++end;
  }
  return end < all.size() ? all.substr(0, end) + "..." : all;
}

// `git status --porcelain` of `dir`, cut to its first lines.
std::string short_status(const fs::path& dir) { return first_lines(git(dir, {"status", "--porcelain"})); }

// Whether the member works in its own tree, as every caller finds it.
bool works_in_own_tree(const fs::path& mission, const std::string& name) {
  Island isle{"i1", "Isle", mission.string()};
  return checkout_with(true, builder(name), isle).path != isle.path;
}

class CutOff : public ::testing::Test {
 protected:
  std::string tip() { return git(mission, {"rev-parse", "pelk/ann"}); }
  TempDir tmp;
  GatedRepo repo{tmp.path / "mission", tmp.path / "gate", 300};
  fs::path mission = repo.dir();
  fs::path tree = worktree_path(mission, "Ann");
};

// A tree that isn't whole is never worked in or committed; the next making
// sets it aside, makes it again from the branch and says so. What git cannot
// vouch for is kept aside, not deleted.
TEST_F(CutOff, TreesThatArentWholeAreSetAsideAndMadeAgain) {
  auto admin = [&] { return worktree_admin_dir(mission, "Ann").admin; };
  struct Case {
    const char* what;
    std::function<void()> spoil;
    std::string reason;
    std::string kept;  // where the old folder is kept, "" when it is deleted
  } cases[] = {
      {"making cut off, new branch", [&] { repo.cut_off_worktree_add(tree, "pelk/ann"); },
       "its making was cut off", ""},
      {"no .git file", [&] { fs::remove(tree / ".git"); }, "it has no .git file", "ann"},
      {"git's record gone", [&] { fs::remove_all(admin()); }, "git no longer knows it", "ann-2"},
      {"index gone", [&] { fs::remove(admin() / "index"); }, "git's list of its files is gone", "ann-3"},
      {"making cut off, branch with work",
       [&] {
         ASSERT_TRUE(retire_worktree(mission, "Ann").ok());
         repo.cut_off_worktree_add(tree, "pelk/ann", false);
       },
       "its making was cut off", ""},
  };
  std::vector<std::string> committed;
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (fs::exists(tree / ".git")) {
      committed.push_back("ann-" + std::to_string(++n) + ".txt");
      commit_file(tree, committed.back(), "piece\n");
      write_file(tree / "draft.txt", "draft " + std::to_string(n) + "\n");
    }
    c.spoil();
    ASSERT_FALSE(HasFatalFailure());
    EXPECT_FALSE(works_in_own_tree(mission, "Ann"));
    std::string before = committed.empty() ? "" : tip();
    auto refused = commit_leftover_work(mission, "Ann", "#1 Work");
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().text, "Ann's own copy isn't whole (" + c.reason + "), so nothing in it was committed");
    if (!committed.empty()) EXPECT_EQ(tip(), before);

    std::string note;
    auto made = ensure_worktree(mission, "Ann", &note);
    ASSERT_TRUE(made.ok()) << made.error().text;
    fs::path kept = mission / ".pelk/broken" / c.kept;
    EXPECT_EQ(note, c.kept.empty() ? "Ann's own copy was cut off while it was being made, so it was made again from "
                                     "branch pelk/ann."
                                   : "Ann's own copy was broken (" + c.reason +
                                         "), so it was made again from branch pelk/ann. The old folder is kept at " +
                                         kept.string() + ".");
    EXPECT_TRUE(works_in_own_tree(mission, "Ann"));
    EXPECT_EQ(short_status(tree), "");
    EXPECT_TRUE(fs::exists(tree / repo.last_file()));
    for (const auto& f : committed) EXPECT_TRUE(fs::exists(tree / f)) << f;
    if (!c.kept.empty()) EXPECT_EQ(read_file(kept / "draft.txt"), "draft " + std::to_string(n) + "\n");
    EXPECT_FALSE(fs::exists(removing_dir(mission)));
  }
  // The branch holds every piece of work, the uncommitted draft of the tree
  // that was retired among it, and no deletion.
  EXPECT_EQ(first_lines(git(mission, {"diff", "--name-status", "--no-renames", "main", "pelk/ann"})),
            "A\tann-1.txt\nA\tann-2.txt\nA\tann-3.txt\nA\tann-4.txt\nA\tdraft.txt");
}

TEST_F(CutOff, RetiringATreeCutOffInItsMakingCommitsNothing) {
  repo.cut_off_worktree_add(tree, "pelk/ann");
  ASSERT_FALSE(HasFatalFailure());
  std::string before = tip();
  auto r = retire_worktree(mission, "Ann");
  ASSERT_TRUE(r.ok()) << r.error().text;
  EXPECT_TRUE(r->empty());
  EXPECT_FALSE(fs::exists(tree));
  EXPECT_EQ(tip(), before);
  EXPECT_EQ(git(mission, {"worktree", "list", "--porcelain"}).find(tree.string()), std::string::npos);

  // A deletion cut off earlier left a renamed tree behind: the next step clears it.
  write_file(removing_dir(mission) / "bob-0a1b2c" / "a" / "00000.txt", "left over\n");
  std::string note;
  auto made = ensure_worktree(mission, "Ann", &note);
  ASSERT_TRUE(made.ok()) << made.error().text;
  EXPECT_EQ(note, "");  // nothing of Ann's was there to set aside
  EXPECT_TRUE(works_in_own_tree(mission, "Ann"));
  EXPECT_FALSE(fs::exists(removing_dir(mission)));
}

// Many hires at once in one repository: every member gets a tree of its
// own, and the exclude file gets each line once.
TEST(WorktreeSteps, ManyMembersAtOnceEachGetTheirOwn) {
  TempDir tmp;
  constexpr int kRounds = 2, kMembers = 20;
  for (int round = 0; round < kRounds; ++round) {
    fs::path mission = tmp.path / ("mission-" + std::to_string(round));
    make_repo(mission);
    fs::create_directories(mission / "node_modules");
    std::vector<std::string> errors(kMembers);
    std::vector<std::thread> hires;
    for (int i = 0; i < kMembers; ++i)
      hires.emplace_back([&, i] {
        auto r = ensure_worktree(mission, "Member " + std::to_string(i));
        if (!r) errors[i] = r.error().text;
      });
    for (auto& t : hires) t.join();
    for (int i = 0; i < kMembers; ++i) {
      SCOPED_TRACE("round " + std::to_string(round) + ", member " + std::to_string(i));
      EXPECT_EQ(errors[i], "");
      EXPECT_TRUE(works_in_own_tree(mission, "Member " + std::to_string(i)));
    }
    std::string exclude = read_file(mission / ".git/info/exclude");
    EXPECT_EQ(exclude.find("/.pelk/"), exclude.rfind("/.pelk/"));
    EXPECT_EQ(exclude.find("/node_modules"), exclude.rfind("/node_modules"));
    std::string list = git(mission, {"worktree", "list", "--porcelain"});
    size_t trees = 0;
    for (size_t p = 0; (p = list.find("worktree ", p)) != std::string::npos; ++p) ++trees;
    EXPECT_EQ(trees, size_t{kMembers + 1});
  }
}

// Making a worktree waits for no other making: not for one in the same
// repository, nor in another.
TEST(WorktreeSteps, MakingsRunSideBySideInOneRepositoryAndAcrossThem) {
  TempDir tmp;
  GatedRepo held(tmp.path / "held", tmp.path / "gate", 50);
  fs::path other = tmp.path / "other";
  make_repo(other);

  held.close();
  std::atomic<bool> ann_done{false}, cid_done{false};
  std::thread ann([&] {
    EXPECT_TRUE(ensure_worktree(held.dir(), "Ann").ok());
    ann_done = true;
  });
  ASSERT_TRUE(held.wait_entered());
  std::thread cid([&] {
    EXPECT_TRUE(ensure_worktree(held.dir(), "Cid").ok());
    cid_done = true;
  });
  // Ann's making is held at the gate: Bob's, in the other repository, ends.
  auto bob = ensure_worktree(other, "Bob");
  EXPECT_TRUE(bob.ok()) << bob.error().text;
  EXPECT_TRUE(works_in_own_tree(other, "Bob"));
  // Cid's, in the same repository, reaches the gate beside Ann's.
  EXPECT_TRUE(test::wait_until([&] { return held.entries() == 2; })) << held.entries();
  EXPECT_FALSE(ann_done || cid_done);
  held.open();
  ann.join();
  cid.join();
  EXPECT_TRUE(works_in_own_tree(held.dir(), "Ann"));
  EXPECT_TRUE(works_in_own_tree(held.dir(), "Cid"));
}

}  // namespace
}  // namespace pelk

namespace pelk::test {
namespace {
namespace repo = pelk::testing_repo;
namespace fs = std::filesystem;

// The engine runs in a process group of its own, and so does every git it
// runs: a kill of the group ends them together, as a logout or Ctrl-C does.
class EngineKilled : public SquadEngineTest {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(SquadEngineTest::SetUp());
    call("settings.set", {{"key", "sandbox"}, {"value", "off"}});
    island = call("island.add", {{"name", "Alpha"}, {"path", mission.string()}})["id"].get<std::string>();
    ann = call("crew.hire", {{"name", "Ann"}, {"engine", "claude"}, {"island_id", island}, {"lane", "WRITE"}})["id"]
              .get<std::string>();
    main_before = repo::git(mission, {"rev-parse", "HEAD"});
    repo::write_file(mission / "notes.txt", "the commander's own\n");
  }

  // A command whose reply may never come (the engine is killed meanwhile).
  std::thread call_in_background(const std::string& command, const Json& args) {
    return std::thread([port = engine->port(), token = engine->token(), command, body = dump_json(args)] {
      (void)api(port, token, command, body);
    });
  }
  // Waits until Ann has been handed todo `id` (her turn has started).
  bool picked_up(int64_t id) {
    std::string text = "Ann picked up #" + std::to_string(id) + ": Write the feature";
    return !until("toast", [&](const Json& d) { return d["text"] == text; }).is_null();
  }
  bool on_crew(const std::string& member) {
    Json state = call("state", Json::object());
    for (const auto& m : state["crew"])
      if (m["id"] == member) return true;
    return false;
  }

  // The member's done: its work in its tree, the todo moved to done with proof.
  void done(int64_t id, const std::string& title) {
    repo::write_file(tree / "feature.txt", "it works\n");
    call("task.move", {{"id", id}, {"col", "done"}, {"proof", "cat feature.txt prints it works"}});
    EXPECT_FALSE(until("toast", [&](const Json& d) { return d["text"] == "Job done: " + title; }).is_null());
  }

  // The main checkout holds the merge whole on top of what it had, and
  // nothing of its own was touched.
  void expect_main_merged(const std::string& added) {
    EXPECT_EQ(repo::git(mission, {"rev-parse", "HEAD^1"}), main_before);
    EXPECT_EQ(pelk::first_lines(repo::git(mission, {"diff", "--name-status", "--no-renames", "HEAD^1", "HEAD"})),
              added);
    EXPECT_EQ(repo::git(mission, {"status", "--porcelain"}), "?? notes.txt");
    EXPECT_EQ(repo::read_file(mission / "notes.txt"), "the commander's own\n");
    EXPECT_FALSE(fs::exists(mission / ".git/MERGE_HEAD"));
    EXPECT_TRUE(fs::exists(mission / gated.first_file()));
    EXPECT_TRUE(fs::exists(mission / gated.last_file()));
  }

  repo::GatedRepo gated{tmp.path / "mission", tmp.path / "gate", 1000};
  fs::path mission = gated.dir();
  fs::path tree = worktree_path(mission, "Ann");
  std::string island, ann, main_before;
};

TEST_F(EngineKilled, WhileAMembersTreeIsBeingMade) {
  int64_t id = call("task.add", {{"title", "Write the feature"}, {"island_id", island}})["id"];
  gated.close();
  std::thread mover = call_in_background("task.move", {{"id", id}, {"col", "doing"}});
  ASSERT_TRUE(gated.wait_entered());
  kill_group();
  mover.join();
  // The kill landed in the middle: the tree is there in part.
  ASSERT_TRUE(fs::exists(tree / gated.first_file()));
  ASSERT_FALSE(fs::exists(tree / gated.last_file()));
  gated.open();

  ASSERT_NO_FATAL_FAILURE(start());
  call("task.move", {{"id", id}, {"col", "doing"}});
  ASSERT_TRUE(picked_up(id));
  EXPECT_NE(std::find(toasts.begin(), toasts.end(),
                      "Ann's own copy was cut off while it was being made, so it was made again from branch pelk/ann."),
            toasts.end());
  EXPECT_TRUE(fs::exists(tree / gated.last_file()));
  EXPECT_EQ(pelk::short_status(tree), "");

  done(id, "Write the feature");
  expect_main_merged("A\tfeature.txt");
}

TEST_F(EngineKilled, WhileAFiredMembersTreeIsBeingRemoved) {
  int64_t id = call("task.add", {{"title", "Write the feature"}, {"island_id", island}})["id"];
  call("task.move", {{"id", id}, {"col", "doing"}});
  ASSERT_TRUE(picked_up(id));
  ASSERT_TRUE(fs::exists(tree / gated.last_file()));
  repo::commit_file(tree, "ann-1.txt", "a first piece\n");
  repo::write_file(tree / "draft.txt", "half done\n");

  std::thread firer = call_in_background("crew.fire", {{"id", ann}});
  // Killed as soon as any part of the tree is gone.
  bool gone = false;
  for (int64_t end = steady_ms() + 60000; !gone && steady_ms() < end;) {
    for (const fs::path& p : {tree / ".git", tree / gated.first_file(), tree / gated.last_file(), tree / "ann-1.txt"})
      gone = gone || !fs::exists(p);
  }
  ASSERT_TRUE(gone);
  kill_group();
  firer.join();

  ASSERT_NO_FATAL_FAILURE(start());
  ASSERT_TRUE(on_crew(ann)) << "the fire was cut off before it ended";
  call("task.move", {{"id", id}, {"col", "doing"}});
  ASSERT_TRUE(picked_up(id));
  // A whole tree again, with what Ann committed and what she left.
  EXPECT_TRUE(fs::exists(tree / gated.first_file()));
  EXPECT_TRUE(fs::exists(tree / gated.last_file()));
  EXPECT_EQ(repo::read_file(tree / "ann-1.txt"), "a first piece\n");
  EXPECT_EQ(repo::read_file(tree / "draft.txt"), "half done\n");
  EXPECT_EQ(pelk::short_status(tree), "");
  EXPECT_FALSE(fs::exists(removing_dir(mission)));

  done(id, "Write the feature");
  expect_main_merged("A\tann-1.txt\nA\tdraft.txt\nA\tfeature.txt");

  // A fire that runs to its end leaves nothing in the member's place.
  call("crew.fire", {{"id", ann}});
  EXPECT_FALSE(fs::exists(tree));
  EXPECT_FALSE(fs::exists(removing_dir(mission)));
  EXPECT_EQ(repo::git(mission, {"log", "-1", "--format=%s", "pelk/ann"}), "#1 Write the feature");
}

}  // namespace
}  // namespace pelk::test
