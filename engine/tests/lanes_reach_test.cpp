// Where the words and patterns of a call really lead: names hidden by quotes,
// names under links, glob patterns that climb out, and the engine's data
// folder spelled every way, judged on a real folder of links.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "lanes/glob_reach.h"
#include "lanes/judge.h"
#include "lanes/shell_tokens.h"
#include "lanes_fixture.h"

namespace pelk {
namespace {

namespace fs = std::filesystem;
using testing::LaneFolder;
using K = Verdict::Kind;

const Lane L = Lane::Look, E = Lane::Edit, F = Lane::Full;
const char kData[] = "The engine's own data is off limits.";

// What a case expects of the judge.
enum class Want {
  Allowed,
  Asked,     // the ordinary question: "run `...`"
  Settings,  // the settings question, with an exact grant
  Outside,   // a read outside the working folder (`read` names the folder)
  Data,      // refused: the engine's data folder
};

struct Case {
  Lane lane;
  std::string call;        // a shell command, or a Glob pattern for Glob cases
  Want want;
  std::string after = {};  // answered "always" to the bell of this call first
  std::string read = {};   // for Outside: the folder named, "{root}" etc. filled in
};

// The fixture's folders, plus
//   m/link_data -> ../data          (a link to the engine's data folder)
//   m/docs/out  -> ../../outside    (a link to a folder outside, deeper down)
// beside link_out (a folder outside) and link_secret (a file outside).
class ReachTest : public ::testing::Test {
 protected:
  ReachTest() {
    fs::create_directory_symlink("../data", dir.m / "link_data");
    fs::create_directory_symlink("../../outside", dir.m / "docs" / "out");
  }

  LaneContext context(Lane lane, std::vector<Grant> grants = {}) {
    return LaneContext{dir.m, dir.data, std::move(grants), lane};
  }

  // The grant the commander keeps by answering "always" to the bell of a
  // call: the one the bell offers, as it reads back from the store.
  std::optional<Grant> always(Lane lane, const std::string& tool, const Json& input) {
    Verdict v = judge_tool_call(context(lane), tool, input);
    EXPECT_EQ(v.kind, K::Ask) << dump_json(input);
    if (v.kind != K::Ask || !v.offer) return std::nullopt;
    Result<std::string> stored = v.offer->serialize();
    EXPECT_TRUE(stored.ok());
    return stored.ok() ? Grant::parse(*stored) : std::nullopt;
  }

  // Judges each case as the tool `tool` ("Bash": the call is the command;
  // "Glob": the call is the pattern), after the "always" answer it names.
  void run(const std::string& tool, const std::vector<Case>& cases) {
    for (const Case& c : cases) {
      std::string call = dir.fill(c.call);
      auto input = [&](const std::string& text) {
        return tool == "Bash" ? Json{{"command", text}} : Json{{"pattern", text}};
      };
      std::vector<Grant> grants;
      if (!c.after.empty()) {
        std::optional<Grant> kept = always(c.lane, tool, input(dir.fill(c.after)));
        ASSERT_TRUE(kept) << c.after;
        grants.push_back(*kept);
      }
      Verdict v = judge_tool_call(context(c.lane, grants), tool, input(call));
      std::string where = std::string(lane_stored_word(c.lane)) + " " + tool + " " + call +
                          (c.after.empty() ? "" : " after always to " + c.after);
      switch (c.want) {
        case Want::Allowed:
          EXPECT_EQ(v.kind, K::Allow) << where << ": " << v.text;
          break;
        case Want::Asked:
          EXPECT_EQ(v.kind, K::Ask) << where;
          EXPECT_EQ(v.text, "run `" + call + "`") << where;
          break;
        case Want::Settings:
          EXPECT_EQ(v.kind, K::Ask) << where;
          EXPECT_EQ(v.text, "run `" + call + "` (it touches agent settings or hooks)") << where;
          EXPECT_TRUE(v.offer && v.offer->text == "rigging:" + call) << where;
          break;
        case Want::Outside: {
          std::string folder = dir.fill(c.read);
          EXPECT_EQ(v.kind, K::Ask) << where;
          EXPECT_EQ(v.text, "read " + folder + " (outside the mission folder)") << where;
          EXPECT_TRUE(v.offer && v.offer->text == "read:" + folder) << where;
          break;
        }
        case Want::Data:
          EXPECT_EQ(v.kind, K::Deny) << where;
          EXPECT_EQ(v.text, kData) << where;
          break;
      }
    }
  }

  LaneFolder dir;
};

// A name that steers the crew, split by quotes or escapes, still gets the
// settings question, also after a prefix grant for the command's start.
TEST_F(ReachTest, SettingsNamesBehindQuotes) {
  run("Bash", {
                  {E, "mv build .c\"laude\"", Want::Settings},
                  {E, "mv build .c\"laude\"", Want::Settings, "mv build out"},
                  {E, "mv build .c'la'ude", Want::Settings, "mv build out"},
                  {E, "mv build .c\\laude", Want::Settings, "mv build out"},
                  {E, "mv build $'.cl\\x61ude'", Want::Settings, "mv build out"},
                  {E, "cp README.md .m'cp'.json", Want::Settings},
                  {E, "git checkout main -- .cl'aude'/settings.json", Want::Settings},
                  {E, "git checkout main -- .cl'aude'/settings.json", Want::Settings, "git checkout main"},
                  {E, "cat .git\"/\"hooks/pre-commit", Want::Settings},
                  {L, "cat \".c\"laude/settings.json", Want::Settings},
                  {L, "cat lefthook'.yml'", Want::Settings},
                  // The settings question's own grant lets exactly that command pass.
                  {E, "mv build .c\"laude\"", Want::Allowed, "mv build .c\"laude\""},
                  // Quoted ordinary names keep their verdicts.
                  {E, "mv build 'out dir'", Want::Allowed, "mv build out"},
                  {L, "cat \"README.md\"", Want::Allowed},
                  {L, "git log --oneline -- '.gitignore'", Want::Allowed},
                  {F, "mv build .c\"laude\"", Want::Allowed},
              });
}

// A name that does not exist yet leads where its existing leading part does:
// under a link to a folder outside it is outside. A package specifier's path
// counts as a path.
TEST_F(ReachTest, NewNamesUnderLinksThatLeadOut) {
  run("Bash", {
                  {E, "cargo build --target-dir docs/out/t", Want::Asked},
                  {E, "cargo build --target-dir=docs/out/t/deeper", Want::Asked},
                  {E, "cargo build --target-dir link_out/t", Want::Asked},
                  {E, "cargo build --target-dir dangling/t", Want::Asked},
                  {E, "mkdir build docs/out/evil", Want::Asked, "mkdir build"},
                  {E, "mkdir build link_out/a/b", Want::Asked, "mkdir build"},
                  {E, "mkdir build 'docs/out/new dir'", Want::Asked, "mkdir build"},
                  {L, "mkdir build docs/out/evil", Want::Asked, "mkdir build"},
                  {E, "npm install file:../outside", Want::Asked, "npm install lodash"},
                  {E, "npm install link:../outside", Want::Asked, "npm install lodash"},
                  {E, "npm install file:{root}/outside", Want::Asked, "npm install lodash"},
                  {E, "npm install git+file:///tmp/pkg", Want::Asked, "npm install lodash"},
                  {E, "npm install --save file:../outside/pkg.tgz", Want::Asked, "npm install lodash"},
                  {E, "npm install file:link_out/pkg", Want::Asked, "npm install lodash"},
                  {E, "npm install file:docs/out/new", Want::Asked, "npm install lodash"},
                  // Under a link into the data folder: refused.
                  {E, "mkdir build link_data/x", Want::Data, "mkdir build"},
                  // New names that stay inside keep their verdicts.
                  {E, "cargo build --target-dir target", Want::Allowed},
                  {E, "cargo build --target-dir docs/new/t", Want::Allowed},
                  {E, "cargo build --target-dir inner/t", Want::Allowed},
                  {E, "mkdir build docs/new", Want::Allowed, "mkdir build"},
                  {E, "npm install file:vendor/pkg", Want::Allowed, "npm install lodash"},
                  {E, "npm install lodash@4", Want::Allowed, "npm install lodash"},
                  {L, "grep -rn 'https://example.com' src", Want::Allowed},
                  {L, "git log main..HEAD -- src", Want::Allowed},
                  {L, "git show HEAD:src/main.c", Want::Allowed},
              });
}

// A Glob pattern whose matches can lie outside the working folder is asked
// like a read outside it, on every lane; the folder asked about is the lowest
// it can climb to.
TEST_F(ReachTest, GlobPatternsThatClimbOut) {
  std::string above = dir.root.parent_path().string();
  std::vector<Case> cases;
  for (Lane lane : {L, E, F}) {
    for (Case c : std::vector<Case>{
             {lane, "{../outside,src}/*", Want::Outside, "", "{root}/outside"},
             {lane, "src/{a,../../outside}/*", Want::Outside, "", "{root}/outside"},
             {lane, "*/../../*", Want::Outside, "", "{root}"},
             {lane, "*/../../outside/*.txt", Want::Outside, "", "{root}/outside"},
             {lane, "**/../../*", Want::Outside, "", above},
             {lane, "src/**/../../*", Want::Outside, "", "{root}"},
             {lane, "{../data,src}/*", Want::Data},
             {lane, "*/../../data/*", Want::Data},
             // "always" keeps the folder asked about.
             {lane, "{../outside,src}/*", Want::Allowed, "{../outside,src}/*"},
             {lane, "../outside/*.txt", Want::Allowed, "{src,../outside}/*"},
             // Patterns that stay inside keep their verdicts.
             {lane, "**/*.c", Want::Allowed},
             {lane, "{src,docs}/**/*.c", Want::Allowed},
             {lane, "*/../*", Want::Allowed},
             {lane, "src/*/../*.c", Want::Allowed},
             {lane, "{a,b", Want::Allowed},
         }) {
      cases.push_back(std::move(c));
    }
  }
  run("Glob", cases);
  // The search folder counts: from src two levels up is the working folder.
  LaneContext ctx = context(L);
  EXPECT_EQ(judge_tool_call(ctx, "Glob", Json{{"pattern", "*/../../*"}, {"path", "src"}}).kind, K::Allow);
  EXPECT_EQ(judge_tool_call(ctx, "Glob", Json{{"pattern", "*/../../../*"}, {"path", "src"}}).text,
            "read " + dir.root.string() + " (outside the mission folder)");
  // Past the bound on brace alternatives the whole file system is asked about.
  std::string many = "{a,b}{a,b}{a,b}{a,b}{a,b}{a,b}{a,b}/*";
  EXPECT_EQ(judge_tool_call(ctx, "Glob", Json{{"pattern", many}}).text, "read / (outside the mission folder)");
}

// A command that names the data folder, however it spells it, is refused on
// every lane, and so is a read of it.
TEST_F(ReachTest, TheDataFolderOnEveryLane) {
  std::vector<Case> cases;
  for (Lane lane : {L, E, F}) {
    for (const char* c : {
             "cat link_data/token",
             "cat ../data/token",
             "cat src/../../data/token",
             "cat \"link_data\"/token",
             "cat link_d''ata/pelk.db",
             "head -c 10 ../data/tok\\en",
             "ls link_data",
             "grep -r key link_data",
             "wc -c {root}/./data/token",
             "cd link_data && cat token",
             "cd .. && cat data/token",
             "git -C .. log -- data/token",
             "cat $(echo ../data/token)",
         }) {
      cases.push_back({lane, c, Want::Data});
    }
    cases.push_back({lane, "cat README.md", Want::Allowed});
    cases.push_back({lane, "ls src", Want::Allowed});
    cases.push_back({lane, "cat link_out/secret.txt", lane == F ? Want::Allowed : Want::Asked});
  }
  run("Bash", cases);
  for (Lane lane : {L, E, F}) {
    LaneContext ctx = context(lane);
    for (const char* path : {"link_data/token", "../data/token", "{m}/link_data/pelk.db", "src/../link_data"}) {
      Verdict v = judge_tool_call(ctx, "Read", Json{{"file_path", dir.fill(path)}});
      EXPECT_EQ(v.text, kData) << path;
    }
    EXPECT_EQ(judge_tool_call(ctx, "Grep", Json{{"pattern", "x"}, {"path", "link_data"}}).text, kData);
    EXPECT_EQ(judge_tool_call(ctx, "Glob", Json{{"pattern", "link_data/*"}}).text, kData);
  }
}

// Spellings of the data folder that need a closer look: a word inside
// backticks, a glob or brace that matches a link to it, a cd behind builtin,
// command or eval, and a quoted command for another shell.
TEST_F(ReachTest, DataFolderSpelledThroughTheShell) {
  std::vector<Case> cases;
  for (Lane lane : {L, E, F}) {
    for (const char* c : {
             "cat `echo ../data/pelk.db`",
             "cat `echo link_data/token` x",
             "ls link_d?ta/",
             "cat link_dat[a]/token",
             "cat l*_data/tok*",
             "cat */token",
             // A folder one word's wildcard was matched in, matched again.
             "cat *.md l*_data/tok*",
             "cat s*/main.c {s,l}*/token",
             "ls -d l*",
             "cat {src,../data}/token",
             "cat {link_data,src}/token",
             "cat src/{a,../link_data}/token",
             "builtin cd ../data && cat token",
             "command cd link_data; cat token",
             "command -p cd .. && cat data/token",
             "builtin cd .. && cat data/token",
             "command cd ..; cat data/pelk.db",
             "builtin command cd ../data && cat token",
             "eval cd ../data && cat token",
             "sh -c 'cat ../data/token'",
             "bash -c \"cd ../data && cat token\"",
             "eval 'cat link_data/token'",
         }) {
      cases.push_back({lane, c, Want::Data});
    }
  }
  // Ordinary commands of the same shapes keep their verdicts.
  for (const char* c : {"cat `echo README.md`", "cat */main.c", "ls {src,docs}", "command cd src && cat main.c",
                        "builtin cd src && ls", "sh -c 'make all'", "git commit -m 'cd src; fix it'",
                        "ls -d s*", "cd {root}/outside && cat *.txt", "echo {a,b}/token", "cat *.md s*/main.c"}) {
    cases.push_back({F, c, Want::Allowed});
  }
  std::string message = "git commit -m 'fix";
  for (int i = 0; i < 600; ++i) message += " word";
  cases.push_back({F, message + "'", Want::Allowed});
  cases.push_back({L, "cat */main.c", Want::Asked});
  cases.push_back({E, "sh -c 'make all'", Want::Asked});
  run("Bash", cases);
}

TEST(ShellTokensBackticks, TheWordsInsideAreKnownAndAGluedWordIsNot) {
  std::vector<ShellToken> t = shell_tokens("cat `echo a/b` x`id`");
  ASSERT_EQ(t.size(), 5u);
  EXPECT_EQ(t[2].text, "a/b");
  EXPECT_FALSE(t[2].unknown);
  EXPECT_EQ(t[3].text, "x");
  EXPECT_TRUE(t[3].unknown);
  EXPECT_TRUE(shell_tokens("ls {a,'b,c'}")[1].brace);
  EXPECT_EQ(shell_tokens("ls {a,'b,c'}")[1].pattern, "{a,b\\,c}");
}

TEST(BraceExpansion, AlternativesEscapesAndBounds) {
  using S = std::vector<std::string>;
  auto expand = [](std::string_view text) {
    S out;
    EXPECT_TRUE(expand_braces(text, out, 64)) << text;
    return out;
  };
  EXPECT_EQ(expand("a{b,c}d"), (S{"abd", "acd"}));
  EXPECT_EQ(expand("{a,{b,c}}/x"), (S{"a/x", "b/x", "c/x"}));
  EXPECT_EQ(expand("{x}{a,b}"), (S{"{x}a", "{x}b"}));
  EXPECT_EQ(expand("\\{a,b}"), (S{"\\{a,b}"}));
  EXPECT_EQ(expand("{a\\,b,c}"), (S{"a\\,b", "c"}));
  EXPECT_EQ(expand("{a,b"), (S{"{a,b"}));
  S out;
  EXPECT_FALSE(expand_braces("{a,b}{a,b}{a,b}{a,b}{a,b}{a,b}{a,b}", out, 64));
  EXPECT_FALSE(expand_braces(std::string(2000, 'x') + "{a,b}", out, 64));
  EXPECT_EQ(glob_pattern_folders("{../x,src}/*", "base"), (S{"base/../x", "base/src"}));
  EXPECT_EQ(glob_pattern_folders("**/*.c", "base"), S{});
}

}  // namespace
}  // namespace pelk
