// The engine's own git settings: what is kept of the user's global settings
// (read back by the real git), and, with the real git in this process, that
// a filter, an include or an attributes file planted in the user's settings
// runs nothing once the engine uses its own, while the identity, the ignore
// patterns and git-lfs's filter still work.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "base/find_program.h"
#include "workspaces/git.h"
#include "workspaces/git_settings.h"
#include "workspaces/merge.h"
#include "workspaces/worktree.h"
#include "workspaces_repo.h"

namespace pelk {
namespace {
using namespace testing_repo;

// `git config --list` of a settings file's text: what git makes of it.
std::vector<std::string> as_git_reads(const TempDir& tmp, const std::string& text) {
  write_file(tmp.path / "settings", text);
  std::string list = git(tmp.path, {"config", "--file", (tmp.path / "settings").string(), "--list"});
  std::vector<std::string> out;
  for (size_t i = 0; i < list.size();) {
    size_t nl = list.find('\n', i);
    if (nl == std::string::npos) nl = list.size();
    out.push_back(list.substr(i, nl - i));
    i = nl + 1;
  }
  return out;
}

TEST(EngineGitSettings, KeepsWhatRepositoriesNeedAndRunNoOtherProgram) {
  TempDir tmp;
  const std::string lfs = "/opt/large files/git-lfs";  // its real path, found on PATH
  const std::string ignore = "/data/gitignore";
  const std::vector<std::string> tail = {"core.attributesfile=/dev/null", "core.excludesfile=" + ignore};
  const std::vector<std::string> lfs_kept = {"filter.lfs.clean='" + lfs + "' clean -- %f",
                                             "filter.lfs.process='" + lfs + "' filter-process",
                                             "filter.lfs.smudge='" + lfs + "' smudge -- %f",
                                             "filter.lfs.required=true"};
  const std::vector<GitSetting> installed = {{"filter.lfs.clean", "git-lfs clean -- %f"},
                                             {"filter.lfs.smudge", "git-lfs smudge -- %f"},
                                             {"filter.lfs.process", "git-lfs filter-process"},
                                             {"filter.lfs.required", "true"}};
  auto with = [](std::vector<GitSetting> s, const GitSetting& more) {
    s.push_back(more);
    return s;
  };
  struct Case {
    const char* what;
    std::vector<GitSetting> user;
    std::optional<std::string> lfs;
    std::vector<std::string> want;  // before the tail
  } cases[] = {
      {"identity, default branch and safe folders, by value; nothing else",
       {{"user.name", "Old"}, {"user.name", "Ann \"Q\" \\ B"}, {"user.email", "ann@example.com"},
        {"init.defaultbranch", "trunk"}, {"safe.directory", "/srv/a"}, {"safe.directory", ""},
        {"safe.directory", "*"}, {"alias.st", "!touch /tmp/x"}, {"core.pager", "touch /tmp/x"},
        {"include.path", "/home/u/dotfiles/more"}, {"filter.x.smudge", "touch /tmp/x; cat"},
        {"merge.x.driver", "touch /tmp/x"}, {"diff.x.textconv", "touch /tmp/x"},
        {"core.attributesfile", "/home/u/dotfiles/attributes"}, {"core.excludesfile", "/home/u/ignore"},
        {"user.signingkey", "K"}, {"core.fsmonitor", "touch /tmp/x"}},
       lfs,
       {"user.name=Ann \"Q\" \\ B", "user.email=ann@example.com", "init.defaultbranch=trunk",
        "safe.directory=/srv/a", "safe.directory=", "safe.directory=*"}},
      {"git lfs install's filter, run by the real path of the git-lfs on PATH", with(installed, {"filter.lfs.x", "y"}),
       lfs, lfs_kept},
      {"--skip-smudge's filter, and a path that is the same program",
       {{"filter.lfs.clean", "/usr/bin/git-lfs clean -- %f"}, {"filter.lfs.smudge", "git-lfs  smudge --skip -- %f"},
        {"filter.lfs.process", "git-lfs filter-process --skip"}, {"filter.lfs.required", std::nullopt}},
       "/usr/bin/git-lfs",
       {"filter.lfs.clean='/usr/bin/git-lfs' clean -- %f", "filter.lfs.process='/usr/bin/git-lfs' filter-process --skip",
        "filter.lfs.smudge='/usr/bin/git-lfs' smudge --skip -- %f", "filter.lfs.required=true"}},
      {"a command added to one of its lines leaves the filter out",
       with(installed, {"filter.lfs.process", "git-lfs filter-process; touch /tmp/x"}), lfs, {}},
      {"another program named git-lfs leaves the filter out",
       with(installed, {"filter.lfs.smudge", "/home/u/dotfiles/git-lfs smudge -- %f"}), lfs, {}},
      {"a shell's words leave it out", with(installed, {"filter.lfs.clean", "sh -c 'touch /tmp/x' clean -- %f"}),
       lfs, {}},
      {"without git-lfs on PATH no filter is kept", installed, std::nullopt, {}},
      {"a filter that is only required is none", {{"filter.lfs.required", "true"}}, lfs, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::string> want = c.want;
    want.insert(want.end(), tail.begin(), tail.end());
    EXPECT_EQ(as_git_reads(tmp, engine_git_settings(c.user, c.lfs, ignore)), want);
  }
  // A value with a control character git can't hold is left out, not broken.
  EXPECT_EQ(as_git_reads(tmp, engine_git_settings({{"user.name", "a\rb"}, {"user.email", "a\nb"}}, lfs, ignore)),
            (std::vector<std::string>{"user.email=a", "b", tail[0], tail[1]}));
}

// A repository made before the user's settings were planted, and the engine's
// own settings in a data folder, both in a fresh folder; XDG's settings
// folder there too.
class OwnGitSettings : public ::testing::Test {
 protected:
  void SetUp() override {
    isolated_home();
    make_repo(repo);
    fs::create_directories(data);
    setenv("XDG_CONFIG_HOME", (tmp.path / "xdg").c_str(), 1);
  }
  void TearDown() override {
    write_file(global_config(), "");
    unsetenv("XDG_CONFIG_HOME");
  }
  // The engine's git in the repository; fails the test on error.
  std::string engine_git(std::initializer_list<std::string_view> args, const fs::path& in = {}) {
    GitCommand c = git_command(in.empty() ? repo : in);
    c.arg(args);
    auto r = run_git(c);
    EXPECT_TRUE(r.ok()) << r.error().text;
    return r ? *r : "";
  }
  TempDir tmp;
  const fs::path repo = tmp.path / "repo", data = tmp.path / "data", mark = tmp.path / "mark";
};

TEST_F(OwnGitSettings, WhatTheUserSettingsNameRunsNothingAndTheRestStillCounts) {
  write_file(repo / "app.log", "noise\n");
  const std::string touch = "touch " + mark.string() + "; cat";
  write_file(tmp.path / "more", "[filter \"y\"]\n\tsmudge = " + touch + "\n\tclean = " + touch + "\n");
  write_file(tmp.path / "attributes", "* filter=x merge=x diff=x\n");
  write_file(global_config(), "[user]\n\tname = Ann\n\temail = ann@example.com\n[filter \"x\"]\n\tsmudge = " + touch +
                                  "\n\tclean = " + touch + "\n[merge \"x\"]\n\tdriver = " + touch +
                                  "\n[diff \"x\"]\n\ttextconv = " + touch + "\n[core]\n\tattributesFile = " +
                                  (tmp.path / "attributes").string() + "\n\tpager = " + touch +
                                  "\n[include]\n\tpath = " + (tmp.path / "more").string() + "\n");
  // XDG's files, which git reads by their default paths whatever the settings.
  write_file(tmp.path / "xdg/git/attributes", "* filter=y\n");
  write_file(tmp.path / "xdg/git/ignore", "*.log\n");

  ASSERT_TRUE(use_own_git_settings(data).ok());
  struct stat st {};
  ASSERT_EQ(::stat((data / "gitconfig").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  commit_file(repo, "README", "changed\n");  // the tester's git: it runs the filters
  fs::remove(mark);
  fs::remove(repo / "README");
  engine_git({"checkout", "--", "."});
  write_file(repo / "README", "mine\n");
  EXPECT_EQ(engine_git({"status", "--porcelain"}), "M README");  // *.log stays ignored
  engine_git({"add", "-A"});
  engine_git({"diff", "--cached", "--stat"});
  engine_git({"-c", "core.pager=cat", "log", "-p", "-1"});
  engine_git({"commit", "-qm", "mine"});
  EXPECT_EQ(engine_git({"log", "-1", "--format=%an <%ae>"}), "Ann <ann@example.com>");
  EXPECT_FALSE(fs::exists(mark)) << "a program the user's settings name ran";
}

TEST_F(OwnGitSettings, AFileThatNeverEndsHoldsUpNoStart) {
  const fs::path fifo = tmp.path / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  write_file(global_config(), "[user]\n\tname = Ann\n[core]\n\texcludesFile = " + fifo.string() +
                                  "\n[include]\n\tpath = " + fifo.string() + "\n");
  ASSERT_TRUE(use_own_git_settings(data).ok());
  // The read was given up: nothing of the user's is kept.
  GitCommand name = git_command(data);
  name.arg({"config", "user.name"});
  EXPECT_FALSE(run_git(name).ok()) << "a name was kept";
  EXPECT_EQ(read_file(data / "gitignore"), "");
}

TEST_F(OwnGitSettings, TheUsersLargeFileFilterStillWorks) {
  auto lfs = find_program("git-lfs");
  if (!lfs) GTEST_SKIP() << "git-lfs isn't installed";
  const std::string installed =
      "[filter \"lfs\"]\n\tclean = git-lfs clean -- %f\n\tsmudge = git-lfs smudge -- %f\n"
      "\tprocess = git-lfs filter-process\n\trequired = true\n";
  write_file(global_config(), installed);
  write_file(repo / ".gitattributes", "*.bin filter=lfs diff=lfs merge=lfs -text\n");
  commit_file(repo, "big.bin", "large content\n");
  ASSERT_NE(git(repo, {"show", "HEAD:big.bin"}).find("git-lfs"), std::string::npos) << "not stored by git-lfs";

  // A command planted in the filter's lines: the filter is left out, and a
  // new checkout holds the stored pointer, not the content.
  write_file(global_config(), installed + "\tprocess = touch " + mark.string() + "\n");
  ASSERT_TRUE(use_own_git_settings(data).ok());
  engine_git({"worktree", "add", "-q", (tmp.path / "plain").string()});
  EXPECT_NE(read_file(tmp.path / "plain/big.bin").find("git-lfs"), std::string::npos);
  EXPECT_FALSE(fs::exists(mark));

  write_file(global_config(), installed);
  ASSERT_TRUE(use_own_git_settings(data).ok());
  engine_git({"worktree", "add", "-q", (tmp.path / "smudged").string()});
  EXPECT_EQ(read_file(tmp.path / "smudged/big.bin"), "large content\n");
  write_file(tmp.path / "smudged/big.bin", "larger content\n");
  engine_git({"-c", "user.name=Ann", "-c", "user.email=ann@example.com", "commit", "-qam", "larger"},
             tmp.path / "smudged");
  EXPECT_NE(git(repo, {"cat-file", "-p", "smudged:big.bin"}).find("oid sha256:"), std::string::npos)
      << "the change was stored as content, not by git-lfs";
}

// The user's settings give repositories under a folder an identity of
// their own (a work address): the engine's commits in a mission there, its
// member's close and the merge into the main checkout, carry it, as the
// user's own git would; a repository elsewhere keeps the other.
TEST_F(OwnGitSettings, AMissionUnderAFolderOfAConditionalIncludeGetsItsIdentity) {
  const fs::path inc = global_config().parent_path() / "work.inc";
  write_file(inc, "[user]\n\temail = ann@work.example\n");
  write_file(global_config(), "[user]\n\tname = Ann\n\temail = ann@home.example\n[includeIf \"gitdir:" +
                                  (tmp.path / "work").string() + "/\"]\n\tpath = work.inc\n");
  const fs::path mission = tmp.path / "work" / "mission";
  make_repo(mission);
  ASSERT_TRUE(use_own_git_settings(data).ok());
  fs::remove(inc);  // read at the start, by value
  write_file(global_config(), "");

  auto w = ensure_worktree(mission, "Bob");
  ASSERT_TRUE(w.ok()) << w.error().text;
  write_file(*w / "b.txt", "Bob's\n");
  auto merged = merge_branch(tmp.path / "journals", mission, "Bob", "#1 B");
  ASSERT_TRUE(merged.merged()) << merged.sentence;
  EXPECT_EQ(git(mission, {"log", "-1", "--format=%cn <%ce>", "pelk/bob"}), "Ann <ann@work.example>");
  EXPECT_EQ(git(mission, {"log", "-1", "--format=%cn <%ce>", "HEAD"}), "Ann <ann@work.example>");
  EXPECT_EQ(git(mission, {"rev-parse", "HEAD^2"}), git(mission, {"rev-parse", "pelk/bob"}));

  write_file(repo / "mine.txt", "mine\n");
  engine_git({"add", "-A"});
  engine_git({"commit", "-qm", "mine"});
  EXPECT_EQ(engine_git({"log", "-1", "--format=%cn <%ce>"}), "Ann <ann@home.example>");
}

}  // namespace
}  // namespace pelk
