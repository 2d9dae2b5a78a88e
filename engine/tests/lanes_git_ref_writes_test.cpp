// git's words before its subcommand, and the fetch, pull and push forms that
// write the repository's own branches and tags, read as git reads them.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/json.h"
#include "lanes/git_ref_writes.h"
#include "lanes/judge.h"
#include "lanes/shell_rules.h"
#include "lanes_fixture.h"

namespace pelk {
namespace {

using testing::LaneFolder;

// An option before the subcommand that git takes with a value moves the
// subcommand one word on; one not known here leaves it unknown, a write.
TEST(GitTopLevelOptions, TheSubcommandIsFoundAsGitFindsIt) {
  struct {
    const char* command;
    bool risky;
  } cases[] = {
      {"git --shallow-file log config core.fsmonitor ./x.sh", true},
      {"git --shallow-file log tag -d v1", true},
      {"git --shallow-file x log", false},
      {"git --attr-source HEAD config core.pager ./x.sh", true},
      {"git --namespace=x tag -d v1", true},
      {"git --super-prefix a/ config core.pager x", true},
      {"git --bogus log", true},
      {"git --shallow-file=x log", true},  // git takes no '=' form of it
      {"git -Plog", true},
      {"git -P log --oneline", false},
      {"git --no-pager -p --no-optional-locks status", false},
      {"git --literal-pathspecs --no-replace-objects log -- x", false},
      {"git --bare --no-advice branch -a", false},
      {"git --version", false},
      {"git --help log", false},
      {"git", false},
  };
  for (const auto& c : cases) EXPECT_EQ(has_dangerous_option(c.command), c.risky) << c.command;
}

// Relative remotes are looked up in the folder: src is there, origin is not.
TEST(GitRefWrites, FormsThatWriteALocalBranchOrTag) {
  LaneFolder dir;
  std::ofstream(dir.m / "gitfile") << "gitdir: .git\n";
  struct {
    const char* command;
    bool writes;
  } cases[] = {
      // The remote forms.
      {"git fetch", false},
      {"git fetch origin", false},
      {"git fetch --prune origin", false},
      {"git fetch --all --tags", false},
      {"git fetch origin main", false},
      {"git fetch origin ^refs/heads/x", false},
      {"git fetch --depth 1 origin main", false},
      {"git fetch host:repo.git main", false},
      {"git fetch https://h.example/r.git main", false},
      {"git pull", false},
      {"git pull --rebase origin main", false},
      {"git pull --ff-only", false},
      {"git pull -s ours origin main", false},
      {"git push origin HEAD", false},
      {"git push -u origin feature/x", false},
      {"git push --force-with-lease origin HEAD:main", false},
      {"git push origin :old", false},
      {"git push -o ci.skip origin HEAD", false},
      {"git -C src log && git push origin HEAD", false},
      // A local destination.
      {"git fetch origin +HEAD:main", true},
      {"git fetch origin main:main", true},
      {"git fetch origin HEAD:refs/tags/v1.0", true},
      {"git fetch origin tag v1.0", true},
      {"git fetch --depth 1 origin main:main", true},
      {"git pull origin +HEAD:main", true},
      {"git fetch --multiple origin .", true},
      // Options that write or delete local refs, and ones not known.
      {"git fetch --update-head-ok origin", true},
      {"git fetch -u origin", true},
      {"git fetch --update-h origin", true},
      {"git fetch --refmap=+refs/heads/*:refs/heads/* origin main", true},
      {"git fetch --prune-tags origin", true},
      {"git fetch -P origin", true},
      {"git fetch --stdin origin", true},
      {"git fetch -f --tags origin", true},
      {"git pull --update-head-ok origin", true},
      // The repository itself, or a path, as the remote.
      {"git fetch . +HEAD:main", true},
      {"git fetch . main", true},
      {"git pull . main", true},
      {"git push . HEAD:main", true},
      {"git push ./ HEAD:main", true},
      {"git push .git HEAD:main", true},
      {"git push src HEAD:main", true},
      {"git push src.git HEAD:main", false},
      {"git push gitfile HEAD:main", true},
      {"git push ../m HEAD:main", true},
      {"git push ~/r HEAD:main", true},
      {"git push file:///r HEAD:main", true},
      {"git push FILE:r HEAD:main", true},
      {"git push --repo=. HEAD:main", true},
      {"git push --repo . HEAD:main", true},
      {"git push -o x . HEAD:main", true},
      {"git push a_b HEAD:main", true},
      {"git -C src push .. HEAD:main", true},
      {"git --no-pager push . HEAD:main", true},
      {"GIT_PAGER=cat command git push . HEAD:main", true},
      {"ls; git fetch . +HEAD:main", true},
  };
  for (const auto& c : cases) EXPECT_EQ(git_writes_own_refs(c.command, dir.m), c.writes) << c.command;
}

// Such a form is asked even under a prefix grant for the subcommand, with an
// exact grant offered, which then lets it through.
TEST(GitRefWrites, AskedWithAnExactGrantUnderAPrefixGrant) {
  LaneFolder dir;
  auto judge = [&](std::vector<Grant> grants, const std::string& command) {
    LaneContext ctx;
    ctx.work_dir = dir.m;
    ctx.data_dir = dir.data;
    ctx.lane = Lane::Edit;
    ctx.grants = std::move(grants);
    return judge_tool_call(ctx, "Bash", Json{{"command", command}});
  };
  for (auto [granted, c] : {std::pair{"git fetch", "git fetch --update-head-ok . +HEAD:main"},
                            std::pair{"git push", "git push . HEAD:main"}}) {
    Grant prefix = Grant::command(granted);
    Verdict v = judge({prefix}, c);
    ASSERT_EQ(v.kind, Verdict::Kind::Ask) << c;
    EXPECT_EQ(v.text, std::string("run `") + c + "` (it may write the repository's own branches or tags)");
    ASSERT_TRUE(v.offer);
    EXPECT_EQ(v.offer->text, std::string("exact:") + c);
    EXPECT_EQ(judge({prefix, *v.offer}, c).kind, Verdict::Kind::Allow) << c;
  }
  EXPECT_EQ(judge({Grant::command("git fetch")}, "git fetch origin").kind, Verdict::Kind::Allow);
  EXPECT_EQ(judge({Grant::command("GIT_PAGER=cat git log")}, "GIT_PAGER=cat git log -5").kind, Verdict::Kind::Allow);
}

}  // namespace
}  // namespace pelk
