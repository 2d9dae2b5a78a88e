/*
 * Tests how the hub handles a member's work: which checkout a member gets, merging finished work
 * back, the sandbox plan, and refusing a worktree once git runs are cut. The HubWork fixture opens
 * a hub on a fresh data folder, registers one island over a real repository, and hires a WRITE
 * Builder. hire and set write straight into the hub's database while holding its lock. Warnings
 * reach the test as toast events on a subscription opened in SetUp, which toasts() drains. The
 * last test cuts git runs for the rest of the process, so it must stay last.
 */
#include <gtest/gtest.h>

#include "base/json.h"
#include "db/db.h"
#include "hub/broadcast.h"
#include "hub/checkout.h"
#include "hub/hub.h"
#include "hub/merge_done.h"
#include "hub/sandbox_args.h"
#include "workspaces/git_cut.h"
#include "workspaces/merge.h"
#include "support/sandbox_needed.h"
#include "workspaces/sandbox.h"
#include "workspaces/worktree.h"
#include "workspaces_repo.h"

namespace pelk {
namespace {
using namespace testing_repo;

class HubWork : public ::testing::Test {
 protected:
  void SetUp() override {
    make_repo(mission);
    fs::create_directories(tmp.path / "data");
    auto h = Hub::open(tmp.path / "data", PELK_BIN);
    ASSERT_TRUE(h.ok()) << h.error().text;
    hub = *h;
    // The subscription is opened before any test step, so every toast the hub sends is queued for
    // toasts().
    events = hub->events->subscribe();
    isle = Island{"isle1", "Isle", mission.string()};
    {
      auto db = hub->lock_db();
      // The island goes into the database directly. Its path is the mission repository, from which
      // every checkout and worktree path below is derived.
      ASSERT_TRUE(db->exec("INSERT INTO islands(id,name,path,created) VALUES(?1,?2,?3,0)",
                           {isle.id, isle.name, isle.path})
                      .ok());
    }
    gunner = hire("m1", "Gunner", "Builder", "WRITE");
  }

  // Inserts a crew row on the fixture's island and reads it back through get_member. A failed
  // insert or a missing row fails the test, but the final dereference still assumes the row is
  // there.
  CrewMember hire(const std::string& id, const std::string& name, const std::string& role, const std::string& lane) {
    auto db = hub->lock_db();
    EXPECT_TRUE(db->exec("INSERT INTO crew(id,name,engine,role,island_id,lane,face,created) "
                         "VALUES(?1,?2,'claude',?3,?4,?5,'gunner',0)",
                         {id, name, role, isle.id, lane})
                    .ok());
    auto m = db->get_member(id);
    EXPECT_TRUE(m.ok() && m->has_value());
    return **m;
  }

  void set(const std::string& key, const std::string& value) {
    auto db = hub->lock_db();
    ASSERT_TRUE(db->set_setting(key, value).ok());
  }

  // The texts of the toasts sent since the last call.
  std::vector<std::string> toasts() {
    std::vector<std::string> out;
    // The loop stops at the first item that isn't a text message, taken here to mean the queue is
    // empty. Every toast must carry the warn icon, and messages of other types are skipped.
    while (true) {
      auto item = events->try_next();
      auto* text = std::get_if<std::shared_ptr<const std::string>>(&item);
      if (!text) break;
      auto j = parse_json(**text);
      if (j && (*j)["type"] == "toast") {
        EXPECT_EQ((*j)["data"]["icon"], "warn");
        out.push_back((*j)["data"]["text"].get<std::string>());
      }
    }
    return out;
  }

  TempDir tmp;
  fs::path mission = tmp.path / "mission";
  HubPtr hub;
  std::unique_ptr<Subscription> events;
  Island isle;
  CrewMember gunner;
};

TEST_F(HubWork, CheckoutFollowsTheWorktree) {
  // A WRITE Builder wants a worktree. Until prepare_checkout makes one, checkout_of still gives
  // the main checkout and member_checkout gives nothing.
  EXPECT_TRUE(wants_worktree(*hub, gunner, mission.string()));
  EXPECT_EQ(checkout_of(*hub, gunner, isle).path, mission.string());
  EXPECT_EQ(member_checkout(*hub, gunner), std::nullopt);

  Checkout c = *prepare_checkout(*hub, gunner, isle);
  EXPECT_EQ(c.path, worktree_path(mission, "Gunner").string());
  EXPECT_EQ(c.id, "isle1");
  // Once the worktree is prepared, member_checkout reports the main checkout's path, not the
  // worktree's.
  auto own = member_checkout(*hub, gunner);
  ASSERT_TRUE(own);
  EXPECT_EQ(own->path, mission.string());
  EXPECT_TRUE(toasts().empty());

  set("worktrees", "off");
  // With worktrees off, the checkout is the main one again and member_checkout reports none, even
  // though the worktree folder was made above.
  EXPECT_EQ(checkout_of(*hub, gunner, isle).path, mission.string());
  EXPECT_EQ(member_checkout(*hub, gunner), std::nullopt);

  CrewMember captain = hire("m2", "Cap", "Captain", "WRITE");
  set("worktrees", "on");
  // A Captain works in the main checkout even with worktrees on, and no folder is made for them.
  EXPECT_EQ(prepare_checkout(*hub, captain, isle)->path, mission.string());
  EXPECT_FALSE(fs::exists(worktree_path(mission, "Cap")));
}

TEST_F(HubWork, FailedWorktreeSharesTheMainCheckoutWithAToast) {
  // A .git folder and a stray file where Gunner's worktree would go make the making fail, so
  // Gunner falls back to the main checkout. The toast's varying reason is checked only by its
  // fixed start and its closing ").".
  fs::create_directories(worktree_path(mission, "Gunner") / ".git");
  write_file(worktree_path(mission, "Gunner") / "junk", "j");
  EXPECT_EQ(prepare_checkout(*hub, gunner, isle)->path, mission.string());
  auto t = toasts();
  ASSERT_EQ(t.size(), 1u);
  EXPECT_EQ(t[0].rfind("Gunner shares the main checkout: couldn't make their own (", 0), 0u) << t[0];
  EXPECT_EQ(t[0].substr(t[0].size() - 2), ").");
}

TEST_F(HubWork, DoneWorkIsMergedOrLeftOnTheBranch) {
  // No member, an unknown member, or a member without a worktree all give no report at all.
  EXPECT_EQ(merge_done_work(*hub, std::nullopt, 1, "x"), std::nullopt);
  EXPECT_EQ(merge_done_work(*hub, std::string("nobody"), 1, "x"), std::nullopt);
  EXPECT_EQ(merge_done_work(*hub, gunner.id, 1, "x"), std::nullopt);  // no worktree: main checkout

  fs::path w = prepare_checkout(*hub, gunner, isle)->path;
  // An unchanged worktree gives a report but no merge. When there are changes, the number and
  // title go into the merge subject as "#12 Fix login".
  EXPECT_EQ(merge_done_work(*hub, gunner.id, 11, "Nothing"), "No file changes to merge.");
  write_file(w / "feature.txt", "f");
  EXPECT_EQ(merge_done_work(*hub, gunner.id, 12, "Fix login"), "Merged into main.");
  EXPECT_EQ(git(mission, {"log", "-1", "--format=%s"}), "Merge pelk/gunner: #12 Fix login");

  // A change to .gitmodules is committed on the member's branch but never merged. The main
  // checkout doesn't get the file, and a warn toast names the branch.
  write_file(w / ".gitmodules", "[x]");
  EXPECT_EQ(merge_done_work(*hub, gunner.id, 13, "Modules"),
            "Not merged: it changes .gitmodules which the commander has to look at first. The work is on branch "
            "pelk/gunner. Merge it yourself or ask Gunner to sort it out.");
  EXPECT_EQ(toasts(), (std::vector<std::string>{"Gunner's work for #13 didn't merge. It's on pelk/gunner."}));
  EXPECT_EQ(git(mission, {"log", "-1", "--format=%s", "pelk/gunner"}), "#13 Modules");
  EXPECT_FALSE(fs::exists(mission / ".gitmodules"));
}

// A merge that didn't happen: one plain reason, no doubled full stop, and
// only places that are there.
TEST_F(HubWork, NotMergedNamesTheReasonAndAPlaceThatIsThere) {
  fs::path w = prepare_checkout(*hub, gunner, isle)->path;
  // The branch moves below need the worktree to be a folder separate from the main checkout.
  ASSERT_NE(w, mission);

  // The branch moved to a history of its own, or deleted: the member's
  // next commit has no history in common with main, and is kept.
  struct Case {
    const char* what;
    std::vector<std::string> branch_git;
  } cases[] = {
      {"moved", {"update-ref", "refs/heads/pelk/gunner", "elsewhere"}},
      {"deleted", {"update-ref", "-d", "refs/heads/pelk/gunner"}},
  };
  // An orphan branch in the worktree gives a commit unrelated to main. Each case then either
  // points pelk/gunner at that commit or deletes the ref.
  git(w, {"checkout", "-q", "--orphan", "elsewhere"});
  commit_file(w, "other.txt", "o");
  git(w, {"checkout", "-q", "--detach"});
  std::string head = git(mission, {"rev-parse", "HEAD"});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    git(mission, c.branch_git);
    // HEAD is pointed back at the branch name, so the worktree is on pelk/gunner whether or not
    // the ref exists now.
    git(w, {"symbolic-ref", "HEAD", "refs/heads/pelk/gunner"});
    EXPECT_EQ(merge_done_work(*hub, gunner.id, 4, "Other"),
              "Not merged: the branch pelk/gunner has no history in common with the main checkout. The work is on "
              "branch pelk/gunner. Merge it yourself or ask Gunner to sort it out.");
    // The refused merge leaves main's HEAD and files as they were, while the branch holds the
    // orphan's file.
    EXPECT_EQ(git(mission, {"rev-parse", "HEAD"}), head);
    EXPECT_EQ(git(mission, {"status", "--porcelain", "--untracked-files=all"}), "");
    EXPECT_EQ(git(mission, {"show", "pelk/gunner:other.txt"}), "o");
  }

  // git's own sentence ends with a full stop: the report still has one.
  EXPECT_EQ(without_full_stop(" error: Unable to write index.\n"), "error: Unable to write index");

  // The mission's repository is gone: the work is in the member's folder.
  fs::remove_all(mission / ".git");
  // Drains the earlier toasts so that only the one from this merge is compared.
  toasts();
  // With the mission's .git removed, the report points to the member's folder instead of to a
  // branch.
  EXPECT_EQ(merge_done_work(*hub, gunner.id, 5, "Gone"),
            "Not merged: the mission folder " + mission.string() +
                " isn't a git repository any more. The work is in the folder " + w.string() +
                ". Look at it yourself or ask Gunner to sort it out.");
  EXPECT_EQ(toasts(), (std::vector<std::string>{"Gunner's work for #5 didn't merge. It's in " + w.string() + "."}));
}

TEST_F(HubWork, SandboxDecision) {
  Checkout c = *prepare_checkout(*hub, gunner, isle);
  CrewMember full = hire("m3", "Host", "Builder", "HOST");
  // A member in the HOST lane gets no sandbox plan: the call succeeds with no value.
  auto none = sandbox_args(*hub, full, c, "claude", "/bin/sh", false, {});
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(none->has_value());

  set("sandbox", "off");
  auto off = sandbox_args(*hub, gunner, c, "claude", "/bin/sh", false, {});
  ASSERT_TRUE(off.ok());
  EXPECT_FALSE(off->has_value());
  set("sandbox", "on");

  // Without a working sandbox on this machine, the member runs unsandboxed with a warn toast, and
  // PELK_NEED_SANDBOX skips the rest of the test.
  if (!sandbox_ok()) {
    auto r = sandbox_args(*hub, gunner, c, "claude", "/bin/sh", false, {});
    ASSERT_TRUE(r.ok());
    EXPECT_FALSE(r->has_value());
    EXPECT_EQ(toasts(), (std::vector<std::string>{"Gunner runs without a sandbox: " + sandbox_why() + "."}));
    PELK_NEED_SANDBOX();
  }
  std::string home = getenv("HOME");
  // HOME is removed only around one call and restored before the assertion, so a failure can't
  // leave the process without it.
  unsetenv("HOME");
  auto no_home = sandbox_args(*hub, gunner, c, "claude", "/bin/sh", false, {});
  setenv("HOME", home.c_str(), 1);
  ASSERT_FALSE(no_home.ok());
  EXPECT_EQ(no_home.error().text, "No HOME, so the sandbox can't be built.");

  auto plan = sandbox_args(*hub, gunner, c, "claude", "/bin/sh", false, {{"PELK_AGENT", "m1"}});
  ASSERT_TRUE(plan.ok()) << plan.error().text;
  ASSERT_TRUE(plan->has_value());
  const auto& args = (*plan)->args;
  auto has = [&](const std::string& s) { return std::find(args.begin(), args.end(), s) != args.end(); };
  // The plan binds the agent's own home under the data folder, the repository's common .git and
  // the worktree's admin folder, all as canonical paths. The real HOME is the last variable in the
  // environment.
  EXPECT_TRUE(has((hub->data_dir / "agents/m1/home").string()));
  EXPECT_TRUE(has(fs::canonical(mission / ".git").string()));                  // common git folder, read-only
  EXPECT_TRUE(has(fs::canonical(mission / ".git/worktrees/gunner").string()));  // the worktree's own
  EXPECT_EQ((*plan)->env.back(), (std::pair<std::string, std::string>{"HOME", home}));
  EXPECT_TRUE(toasts().empty());
}

// Last in this program: a cut of git runs lasts for the rest of the process.
TEST_F(HubWork, AStoppingEngineStartsNoWorktreeMemberInTheMainCheckout) {
  // cut_git_runs can't be undone in this process, which is why this test comes last.
  cut_git_runs();
  auto c = prepare_checkout(*hub, gunner, isle);
  // A worktree member isn't quietly sent to the main checkout instead: prepare_checkout fails with
  // kErrEngineStopping and makes no folder.
  ASSERT_FALSE(c.ok()) << "Gunner would start in " << c->path;
  EXPECT_EQ(c.error().text, kErrEngineStopping);
  EXPECT_FALSE(fs::exists(worktree_path(mission, "Gunner")));
  // The squad leader works in the main checkout, stopping or not.
  CrewMember captain = hire("m2", "Cap", "Captain", "WRITE");
  EXPECT_EQ(prepare_checkout(*hub, captain, isle)->path, mission.string());
  EXPECT_TRUE(toasts().empty());
}

}  // namespace
}  // namespace pelk
