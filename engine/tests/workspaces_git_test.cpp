/*
 * Tests the git runner: the command line and environment that git_command builds, how run_git
 * turns a program's output and exit status into a value or error text, and the repository helpers
 * built on it. Where exact output and exit codes matter, a shell script is run in git's place. The
 * other tests make real repositories with the testing_repo helpers. OuterGitDirDoesNotReachGit
 * sets GIT_DIR in this process and unsets it before any assertion can end the test early.
 */
#include <gtest/gtest.h>

#include "workspaces/git.h"
#include "workspaces_repo.h"

namespace pelk {
namespace {
using namespace testing_repo;

// A "git" that is really the shell, so the runner's handling of output and exit
// codes can be driven exactly.
GitCommand shell(const std::string& script) {
  // The arguments are replaced whole, so the script runs under `sh -c` with nothing else on its
  // command line.
  GitCommand c;
  c.program = "sh";
  c.args = {"-c", script};
  return c;
}

TEST(GitRunner, HardenedCommandLineAndEnvironment) {
  GitCommand c = git_command("/some/repo");
  // A trailing slash is dropped before the parent is taken, so "/some/repo/" still gives "/some".
  // git then looks no higher than the repository's own folder.
  EXPECT_EQ(git_command("/some/repo/").environment({}).at("GIT_CEILING_DIRECTORIES"), "/some");
  // The whole vector is compared, so the order counts: -C and its folder come first, then each -c
  // pair in turn.
  std::vector<std::string> want = {"-C", "/some/repo",
                                   "-c", "core.hooksPath=/dev/null",
                                   "-c", "commit.gpgsign=false",
                                   "-c", "core.fsmonitor=false",
                                   "-c", "core.untrackedCache=false",
                                   "-c", "submodule.recurse=false",
                                   "-c", "diff.ignoreSubmodules=all",
                                   "-c", "status.submoduleSummary=false",
                                   "-c", "protocol.file.allow=never",
                                   "-c", "core.sshCommand=false",
                                   "-c", "credential.helper=",
                                   "-c", "gc.autoDetach=false",
                                   "-c", "gc.worktreePruneExpire=never"};
  EXPECT_EQ(c.program, "git");
  EXPECT_EQ(c.args, want);
  // A caller's later change of a removed variable wins.
  c.set_env("GIT_DIR", "/admin");
  auto env = c.environment({{"GIT_DIR", "/outer"}, {"GIT_WORK_TREE", "/w"}, {"GIT_COMMON_DIR", "/c"}, {"KEEP", "1"}});
  EXPECT_EQ(env.at("GIT_TERMINAL_PROMPT"), "0");
  EXPECT_EQ(env.at("GIT_CEILING_DIRECTORIES"), "/some");  // the folder's own repository only
  EXPECT_EQ(env.at("GIT_DIR"), "/admin");
  EXPECT_EQ(env.count("GIT_WORK_TREE"), 0u);
  EXPECT_EQ(env.count("GIT_COMMON_DIR"), 0u);
  EXPECT_EQ(env.at("KEEP"), "1");
}

TEST(GitRunner, OutputAndErrorText) {
  struct Case {
    const char* script;
    bool ok;
    const char* want;
  } cases[] = {
      {"printf '0\\n'", true, "0"},
      {"printf '  text \\n\\n'", true, "text"},
      {"printf 'from stdout\\n'; printf '\\n  \\n' >&2; exit 1", false, "from stdout"},
      {"exit 3", false, ""},
      {"for i in 1 2 3 4 5 6 7 8 9 10; do echo \"line $i\" >&2; done; exit 1", false,
       "line 1 line 2 line 3 line 4"},
      {"printf 'a  b\\r\\nc\\r\\n' >&2; exit 1", false, "a  b c"},
      {"printf 'bad \\377 byte' >&2; exit 1", false, "bad \xEF\xBF\xBD byte"},
  };
  for (auto& c : cases) {
    auto r = run_git(shell(c.script));
    ASSERT_EQ(r.ok(), c.ok) << c.script;
    EXPECT_EQ(r.ok() ? *r : r.error().text, c.want) << c.script;
  }
}

TEST(GitRunner, MissingProgramIsAStartError) {
  GitCommand c;
  c.program = "/nonexistent/git";
  auto r = run_git(c);
  ASSERT_FALSE(r.ok());
  // A program that can't be executed gives an error naming the start failure with the system's
  // message, not an exit status.
  EXPECT_EQ(r.error().text, "git didn't start: No such file or directory");
}

TEST(GitRunner, OuterGitDirDoesNotReachGit) {
  TempDir a, b;
  make_repo(a.path);
  make_repo(b.path);
  commit_file(b.path, "other", "x", "second");
  // GIT_DIR points at b, which has two commits. If it reached git the count would be 2, not a's 1.
  // It is unset before the assertions so that a failure can't carry it into later tests.
  setenv("GIT_DIR", (b.path / ".git").c_str(), 1);
  GitCommand c = git_command(a.path);
  c.arg({"rev-list", "--count", "HEAD"});
  auto r = run_git(c);
  unsetenv("GIT_DIR");
  ASSERT_TRUE(r.ok()) << r.error().text;
  EXPECT_EQ(*r, "1");
}

TEST(GitRunner, HasCommitAndDirty) {
  TempDir d;
  EXPECT_FALSE(has_commit(d.path));  // no .git at all
  git(d.path, {"init", "-q"});
  EXPECT_FALSE(has_commit(d.path));  // no commit yet
  commit_file(d.path, "a.txt", "1");
  EXPECT_TRUE(has_commit(d.path));

  auto clean = is_dirty(git_command(d.path));
  ASSERT_TRUE(clean.ok());
  EXPECT_FALSE(*clean);
  write_file(d.path / "new.txt", "n");
  auto dirty = is_dirty(git_command(d.path));
  ASSERT_TRUE(dirty.ok());
  EXPECT_TRUE(*dirty);
  // A folder that doesn't exist is an error, not a "clean" answer.
  EXPECT_FALSE(is_dirty(git_command(d.path / "missing")).ok());
}

// Commits `file` with the squad identity of `member` and gives
// "author name|author email|committer name|committer email".
std::string squad_commit(const fs::path& repo, const std::string& member, const std::string& file) {
  write_file(repo / file, "x");
  GitCommand add = git_command(repo);
  add.arg({"add", "-A"});
  EXPECT_TRUE(run_git(add).ok());
  GitCommand commit = git_command(repo);
  commit.arg({"commit", "-q", "-m", "squad"});
  // Only the commit gets the squad identity; the add before it runs without one.
  git_author_env(commit, member, repo);
  auto r = run_git(commit);
  EXPECT_TRUE(r.ok()) << r.error().text;
  return git(repo, {"log", "-1", "--format=%an|%ae|%cn|%ce"});
}

TEST(GitRunner, SquadIdentity) {
  TempDir d;
  make_repo(d.path);
  // No user.email anywhere: the committer is the squad's own.
  EXPECT_EQ(squad_commit(d.path, "Gunner", "a"),
            std::string("Gunner (PELK)|") + kSquadEmail + "|PELK|" + kSquadEmail);
  // Once the repository has its own identity, the committer is taken from it. The author stays the
  // member's, tagged "(PELK)" and with kSquadEmail.
  git(d.path, {"config", "user.email", "boss@example.com"});
  git(d.path, {"config", "user.name", "Boss"});
  EXPECT_EQ(squad_commit(d.path, "Scout", "b"),
            std::string("Scout (PELK)|") + kSquadEmail + "|Boss|boss@example.com");
}

TEST(GitRunner, GitDirFollowsGitdirLine) {
  TempDir d;
  make_repo(d.path / "repo");
  git(d.path / "repo", {"worktree", "add", "-q", "-b", "side", (d.path / "linked").string()});
  // A linked worktree's .git is a file with a gitdir line. git_dir_of follows it to the admin
  // folder inside the main repository, and common_dir_of leads back to the shared .git. The paths
  // are compared canonically so that differences in spelling don't matter.
  auto dir = git_dir_of(d.path / "linked");
  ASSERT_TRUE(dir);
  EXPECT_EQ(fs::canonical(*dir), fs::canonical(d.path / "repo/.git/worktrees/linked"));
  EXPECT_EQ(fs::canonical(common_dir_of(*dir)), fs::canonical(d.path / "repo/.git"));
  EXPECT_EQ(*git_dir_of(d.path / "repo"), d.path / "repo/.git");
  // d.path has no .git of its own, and the nested repo isn't found from above it.
  EXPECT_FALSE(git_dir_of(d.path));
}

TEST(GitRunner, PlainPathIsUnchanged) {
  EXPECT_EQ(plain_path("/a/b c/d"), "/a/b c/d");
  EXPECT_EQ(plain_path("rel/x"), "rel/x");
}

}  // namespace
}  // namespace pelk
