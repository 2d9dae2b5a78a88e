#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>

#include "base/find_program.h"
#include "workspaces/merge.h"
#include "workspaces/protected_names.h"
#include "workspaces/worktree.h"
#include "workspaces_repo.h"

namespace pelk {
namespace {
using namespace testing_repo;

const char* kDirtyNote =
    "Your copy has work that isn't closed yet, so it didn't take the latest from the main checkout.";

class MemberWork : public ::testing::Test {
 protected:
  void SetUp() override {
    make_repo(mission);
    auto w = ensure_worktree(mission, "Gunner");
    ASSERT_TRUE(w.ok()) << w.error().text;
    wt = *w;
  }
  std::string head(const fs::path& dir, const std::string& rev = "HEAD") {
    return git(dir, {"rev-parse", rev});
  }
  TempDir tmp;
  fs::path mission = tmp.path / "mission";
  fs::path wt;
};

TEST_F(MemberWork, SyncFastForwardsACleanCopy) {
  commit_file(mission, "news.txt", "n");
  EXPECT_EQ(sync_from_main(mission, "Gunner"), std::nullopt);
  EXPECT_EQ(head(wt), head(mission));
}

TEST_F(MemberWork, SyncMakesAMergeCommitOverOwnCommits) {
  commit_file(wt, "mine.txt", "m");
  commit_file(mission, "news.txt", "n");
  EXPECT_EQ(sync_from_main(mission, "Gunner"), std::nullopt);
  EXPECT_EQ(git(wt, {"log", "-1", "--format=%an"}), "PELK (PELK)");
  EXPECT_NE(git(wt, {"log", "-1", "--format=%p"}).find(' '), std::string::npos);  // two parents
  EXPECT_TRUE(fs::exists(wt / "news.txt"));
  EXPECT_TRUE(fs::exists(wt / "mine.txt"));
}

TEST_F(MemberWork, SyncRefusesUnclosedWork) {
  commit_file(mission, "news.txt", "n");
  write_file(wt / "draft.txt", "d");
  auto note = sync_from_main(mission, "Gunner");
  EXPECT_EQ(note, kDirtyNote);
  EXPECT_FALSE(fs::exists(wt / "news.txt"));
}

TEST_F(MemberWork, SyncConflictIsAbortedWithANote) {
  commit_file(wt, "README", "mine\n");
  commit_file(mission, "README", "theirs\n");
  std::string before = head(wt);
  auto note = sync_from_main(mission, "Gunner");
  ASSERT_TRUE(note);
  EXPECT_EQ(note->rfind("Your copy couldn't take the latest from the main checkout (", 0), 0u) << *note;
  EXPECT_NE(note->find("). Work from what you have and say so in your proof."), std::string::npos) << *note;
  EXPECT_EQ(head(wt), before);
  EXPECT_EQ(git(wt, {"status", "--porcelain"}), "");
}

TEST_F(MemberWork, SyncWithoutMainCommitIsSilent) {
  TempDir empty;
  git(empty.path, {"init", "-q"});
  EXPECT_EQ(sync_from_main(empty.path, "Gunner"), std::nullopt);
}

TEST_F(MemberWork, NothingNewToMerge) {
  auto r = merge_branch(journals_beside(mission), mission, "Gunner", "#1 Nothing");
  ASSERT_TRUE(r.merged()) << r.sentence;
  EXPECT_EQ(r.sentence, "No file changes to merge.");
}

TEST_F(MemberWork, LeftoverWorkIsCommittedAndMerged) {
  write_file(wt / "feature.txt", "f");
  auto r = merge_branch(journals_beside(mission), mission, "Gunner", done_message(12, "Fix login"));
  ASSERT_TRUE(r.merged()) << r.sentence;
  EXPECT_EQ(r.sentence, "Merged into main.");
  EXPECT_EQ(read_file(mission / "feature.txt"), "f");
  EXPECT_EQ(git(mission, {"log", "-1", "--format=%s|%an|%P"}).substr(0, 42),
            "Merge pelk/gunner: #12 Fix login|Gunner (P");
  EXPECT_EQ(git(mission, {"log", "-1", "--format=%s|%an", "pelk/gunner"}), "#12 Fix login|Gunner (PELK)");
}

TEST_F(MemberWork, UserConfigCannotEmptyOrBlockTheMessage) {
  commit_file(wt, "more.txt", "m");
  commit_file(mission, "news.txt", "n");
  fs::path hooks = tmp.path / "hooks";
  for (const char* h : {"pre-commit", "commit-msg", "pre-merge-commit"}) {
    write_file(hooks / h, "#!/bin/sh\nexit 1\n");
    fs::permissions(hooks / h, fs::perms::owner_all);
  }
  write_file(global_config(), "[commit]\n\tcleanup = strip\n[core]\n\thooksPath = " + hooks.string() +
                                  "\n[merge]\n\tff = only\n");
  auto note = sync_from_main(mission, "Gunner");
  write_file(wt / "feature.txt", "f");
  auto r = merge_branch(journals_beside(mission), mission, "Gunner", "#7 Hash first");
  write_file(global_config(), "");
  EXPECT_EQ(note, std::nullopt);
  ASSERT_TRUE(r.merged()) << r.sentence;
  EXPECT_EQ(r.sentence, "Merged into main.");
  EXPECT_EQ(git(mission, {"log", "-1", "--format=%s", "pelk/gunner"}), "#7 Hash first");
  EXPECT_EQ(git(mission, {"log", "-1", "--format=%s"}), "Merge pelk/gunner: #7 Hash first");
}

TEST_F(MemberWork, ChangesTheCommanderMustSeeAreRefused) {
  write_file(wt / ".claude/settings.json", "{}");
  fs::create_symlink("/etc/passwd", wt / "link");
  write_file(wt / "ok.txt", "fine");
  std::string main_before = head(mission);
  auto r = merge_branch(journals_beside(mission), mission, "Gunner", "#3 Sneaky");
  ASSERT_FALSE(r.merged());
  EXPECT_EQ(r.sentence,
            "it changes .claude/settings.json, link (a symlink) which the commander has to look at first");
  EXPECT_EQ(head(mission), main_before);
  EXPECT_EQ(git(mission, {"log", "-1", "--format=%s", "pelk/gunner"}), "#3 Sneaky");  // work kept on the branch
}

TEST(ForbiddenChanges, Listing) {
  auto entry = [](const std::string& mode, char status, const std::string& path) {
    std::string old_mode = status == 'A' ? "000000" : "100644";
    std::string new_mode = status == 'D' ? "000000" : mode;
    std::string s = ":" + old_mode + " " + new_mode + " " + std::string(40, 'a') + " " + std::string(40, 'b') + " ";
    s += status;
    return s + '\0' + path + '\0';
  };
  std::string listing = entry("100644", 'A', ".Claude/x") + entry("100644", 'A', "src/.gitattributes") +
                        entry("100644", 'A', "Lefthook.yml") + entry("100644", 'A', ".VSCode/settings.json") +
                        entry("100644", 'A', "sub/.vscode/settings.json") + entry("100644", 'A', "sub/opencode.json") +
                        entry("120000", 'A', "ln") + entry("160000", 'A', "vendor/lib") +
                        entry("120000", 'D', "old-link") + entry("100644", 'M', "src/main.cpp") +
                        entry("100644", 'D', "deep/.git/config");
  std::vector<std::string> want = {".Claude/x",       "src/.gitattributes",
                                   "Lefthook.yml",    ".VSCode/settings.json",
                                   "ln (a symlink)",  "vendor/lib (a nested repository)",
                                   "deep/.git/config"};
  EXPECT_EQ(forbidden_changes(listing), want);
  EXPECT_TRUE(forbidden_changes("").empty());
}

// Every name the sandbox keeps read-only is one the merge waits on: a member
// that commits one gets no merge, whatever lane it had.
TEST_F(MemberWork, EveryNameTheSandboxKeepsWaitsForTheCommander) {
  std::vector<std::string> names;
  for (const auto& n : protected_names()) {
    if (n.name == ".git") continue;  // git commits nothing there
    names.emplace_back(n.name);
    write_file(wt / n.name, "x");
    git(wt, {"add", "-f", "--", std::string(n.name)});
  }
  git(wt, {"commit", "-q", "-m", "steer"});
  const std::string main_before = head(mission);
  auto r = merge_branch(journals_beside(mission), mission, "Gunner", "#4 Steer");
  ASSERT_FALSE(r.merged());
  EXPECT_NE(r.sentence.find("which the commander has to look at first"), std::string::npos);
  EXPECT_EQ(head(mission), main_before);

  GitCommand diff = git_command(mission);
  diff.arg({"diff-tree", "-r", "-z", "--no-renames", "HEAD", "pelk/gunner", "--"});
  auto listing = run_git(diff);
  ASSERT_TRUE(listing.ok()) << listing.error().text;
  auto refused = forbidden_changes(*listing);
  std::sort(refused.begin(), refused.end());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(refused, names);
}

TEST_F(MemberWork, OnlyTheFirstFiveProblemsAreNamed) {
  for (const char* n : {".husky/a", ".husky/b", ".husky/c", ".husky/d", ".husky/e", ".husky/f", ".husky/g"})
    write_file(wt / n, "x");
  auto r = merge_branch(journals_beside(mission), mission, "Gunner", "#4 Hooks");
  ASSERT_FALSE(r.merged());
  EXPECT_EQ(r.sentence,
            "it changes .husky/a, .husky/b, .husky/c, .husky/d, .husky/e which the commander has to look at first");
}

TEST_F(MemberWork, DetachedMainCheckoutIsRefused) {
  write_file(wt / "feature.txt", "f");
  git(mission, {"checkout", "-q", "--detach"});
  auto r = merge_branch(journals_beside(mission), mission, "Gunner", "#5 Feature");
  ASSERT_FALSE(r.merged());
  EXPECT_EQ(r.sentence, "the main checkout isn't on a branch");
}

TEST_F(MemberWork, ConflictIsAbortedAndMainLeftAsItWas) {
  commit_file(mission, "README", "main side\n");
  write_file(wt / "README", "member side\n");
  std::string before = head(mission);
  auto r = merge_branch(journals_beside(mission), mission, "Gunner", "#6 Clash");
  ASSERT_FALSE(r.merged());
  EXPECT_NE(r.sentence.find("CONFLICT"), std::string::npos) << r.sentence;
  EXPECT_EQ(head(mission), before);
  EXPECT_EQ(git(mission, {"status", "--porcelain"}), "");
  EXPECT_EQ(read_file(mission / "README"), "main side\n");
}

// Every file of a checkout, bytes and all, git's own folder included, except
// what a merge of member work may rightly change (objects, reflogs, the
// member's worktree, branch and git folder) and git's sample hooks.
std::map<std::string, std::string> checkout_bytes(const fs::path& dir) {
  std::map<std::string, std::string> files;
  for (auto it = fs::recursive_directory_iterator(dir); it != fs::recursive_directory_iterator(); ++it) {
    std::string rel = it->path().lexically_relative(dir).generic_string();
    if (rel == ".pelk" || rel == ".git/objects" || rel == ".git/logs" || rel == ".git/worktrees" ||
        rel == ".git/refs/heads/pelk" || rel == ".git/hooks") {
      it.disable_recursion_pending();
      continue;
    }
    if (it->is_regular_file()) files[rel] = read_file(it->path());
  }
  return files;
}

// The commander is in the middle of something in the main checkout: the
// done todo's merge leaves it byte for byte alone and its branch keeps the work.
TEST_F(MemberWork, MainCheckoutBusyWithTheCommandersOwnWorkIsLeftAlone) {
  // A branch whose README clashes with the one on main; main checked out.
  auto clash = [&](const std::string& branch) {
    git(mission, {"checkout", "-q", "-b", branch});
    commit_file(mission, "README", branch + "\n");
    git(mission, {"checkout", "-q", "main"});
    commit_file(mission, "README", "main\n");
  };
  struct Case {
    const char* what;
    std::function<void()> start;
    std::string error;
  } cases[] = {
      {"a merge resolved by hand and staged",
       [&] {
         clash("side");
         EXPECT_NE(git_code(mission, {"merge", "-q", "side"}), 0);
         write_file(mission / "README", "resolved by hand\n");
         git(mission, {"add", "README"});
       },
       "the main checkout is in the middle of a merge"},
      {"a rebase stopped on a conflict",
       [&] {
         clash("topic");
         git(mission, {"checkout", "-q", "topic"});
         EXPECT_NE(git_code(mission, {"rebase", "main"}), 0);
       },
       "the main checkout is in the middle of a rebase"},
      {"a cherry-pick stopped on a conflict",
       [&] {
         clash("pick");
         EXPECT_NE(git_code(mission, {"cherry-pick", "pick"}), 0);
       },
       "the main checkout is in the middle of a cherry-pick"},
      {"changes staged by hand",
       [&] {
         write_file(mission / "staged.txt", "mine\n");
         git(mission, {"add", "staged.txt"});
         write_file(mission / "staged.txt", "mine, edited since\n");
       },
       "the main checkout has staged changes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir t;
    mission = t.path / "mission";
    make_repo(mission);
    auto w = ensure_worktree(mission, "Gunner");
    ASSERT_TRUE(w.ok()) << w.error().text;
    c.start();
    write_file(*w / "feature.txt", "the member's work\n");
    auto before = checkout_bytes(mission);
    auto r = merge_branch(journals_beside(mission), mission, "Gunner", "#9 Feature");
    ASSERT_FALSE(r.merged());
    EXPECT_EQ(r.sentence, c.error);
    EXPECT_EQ(checkout_bytes(mission), before);
    EXPECT_EQ(git(mission, {"show", "pelk/gunner:feature.txt"}), "the member's work");
    EXPECT_EQ(git(mission, {"log", "-1", "--format=%s", "pelk/gunner"}), "#9 Feature");
  }
}

// A "git" on PATH that, the moment the branch's changes are listed, sneaks a
// forbidden commit onto the branch: the merge must take only what it checked.
TEST_F(MemberWork, CommitLandingDuringTheCheckIsNotMerged) {
  fs::path bin = tmp.path / "bin";
  auto found = find_program("git");
  ASSERT_TRUE(found);
  std::string real_git = *found;
  write_file(bin / "git",
             "#!/bin/sh\n"
             "for a in \"$@\"; do\n"
             "  if [ \"$a\" = diff-tree ] && [ ! -e '" + (tmp.path / "sneaked").string() + "' ]; then\n"
             "    touch '" + (tmp.path / "sneaked").string() + "'\n"
             "    cd '" + wt.string() + "' && mkdir -p .claude && echo x > .claude/evil.json &&\n"
             "    " + real_git + " add -A && " + real_git + " -c user.name=X -c user.email=x@x commit -qm sneak\n"
             "  fi\n"
             "done\n"
             "exec " + real_git + " \"$@\"\n");
  fs::permissions(bin / "git", fs::perms::owner_all);
  write_file(wt / "feature.txt", "f");
  std::string old_path = getenv("PATH");
  setenv("PATH", (bin.string() + ":" + old_path).c_str(), 1);
  auto r = merge_branch(journals_beside(mission), mission, "Gunner", "#8 Feature");
  setenv("PATH", old_path.c_str(), 1);
  ASSERT_TRUE(fs::exists(tmp.path / "sneaked"));
  ASSERT_TRUE(r.merged()) << r.sentence;
  EXPECT_EQ(r.sentence, "Merged into main.");
  EXPECT_TRUE(fs::exists(mission / "feature.txt"));
  EXPECT_FALSE(fs::exists(mission / ".claude/evil.json"));
  EXPECT_EQ(git(wt, {"log", "-1", "--format=%s"}), "sneak");  // still on the branch, for later
}

TEST(DoneMessage, CutsTheTitle) {
  EXPECT_EQ(done_message(12, "Fix login"), "#12 Fix login");
  EXPECT_EQ(done_message(3, "  " + std::string(80, 'x') + " "), "#3 " + std::string(72, 'x') + "\u2026");
}

}  // namespace
}  // namespace pelk
