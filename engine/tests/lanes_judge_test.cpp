#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/text.h"
#include "lanes/judge.h"
#include "lanes/shell_rules.h"
#include "lanes_fixture.h"

namespace pelk {
namespace {

using testing::LaneFolder;
using K = Verdict::Kind;

struct Expect {
  K kind;
  std::string text;
  std::optional<Grant> offer;
};

Expect allow() { return {K::Allow, "", std::nullopt}; }
Expect deny(std::string s) { return {K::Deny, std::move(s), std::nullopt}; }
Expect ask(std::string title, Grant g) { return {K::Ask, std::move(title), std::move(g)}; }
Grant cmd(std::string s) { return Grant::command(std::move(s)); }

const char kProtected[] =
    "That file steers the crew (agent settings, hooks, MCP servers, git hooks). Only the "
    "commander changes it.";
const char kData[] = "The engine's own data is off limits.";
const char kUnresolvable[] = "That path can't be resolved.";
std::string outside_sentence(std::string p) {
  return p + " is outside this mission's folder. The squad only writes inside its own mission.";
}

struct Case {
  Lane lane;
  std::vector<Grant> grants;
  std::string tool;
  std::string input;  // JSON text; "{m}", "{root}", "{data}" are filled in
  Expect want;
  std::string shell_dir = {};  // the hook's cwd, filled in likewise; empty: none given
};

class JudgeTest : public ::testing::Test {
 protected:
  LaneFolder dir;

  Grant fill(const Grant& g) {
    return g.kind == Grant::Kind::Write ? g : Grant::command(dir.fill(g.text));
  }

  void run(const std::vector<Case>& cases, std::filesystem::path data_dir = {}) {
    for (const Case& c : cases) {
      LaneContext ctx;
      ctx.work_dir = dir.m;
      ctx.data_dir = data_dir.empty() ? dir.data : data_dir;
      ctx.lane = c.lane;
      if (!c.shell_dir.empty()) ctx.shell_dir = dir.fill(c.shell_dir);
      for (const Grant& g : c.grants) ctx.grants.push_back(fill(g));
      std::optional<Json> input = parse_json(dir.fill(c.input));
      ASSERT_TRUE(input) << c.input;
      Verdict v = judge_tool_call(ctx, c.tool, *input);
      std::string where = std::string(lane_stored_word(c.lane)) + " " + c.tool + " " + c.input +
                          (c.shell_dir.empty() ? "" : " in " + c.shell_dir);
      EXPECT_EQ(static_cast<int>(v.kind), static_cast<int>(c.want.kind)) << where;
      EXPECT_EQ(v.text, dir.fill(c.want.text)) << where;
      std::optional<Grant> want_offer;
      if (c.want.offer) want_offer = fill(*c.want.offer);
      EXPECT_EQ(v.offer.has_value(), want_offer.has_value()) << where;
      if (v.offer && want_offer) {
        EXPECT_EQ(static_cast<int>(v.offer->kind), static_cast<int>(want_offer->kind)) << where;
        EXPECT_EQ(v.offer->text, want_offer->text) << where;
      }
    }
  }

  using Add = std::function<void(const char* tool, const char* input, Expect want)>;

  /// Judges, on each lane in turn, the cases `add_cases` adds for that lane.
  void run_on_every_lane(const std::function<void(Lane, const Add&)>& add_cases) {
    std::vector<Case> cases;
    for (Lane lane : {Lane::Look, Lane::Edit, Lane::Full}) {
      add_cases(lane, [&](const char* tool, const char* input, Expect want) {
        cases.push_back({lane, {}, tool, input, std::move(want)});
      });
    }
    run(cases);
  }
};

const Lane L = Lane::Look, E = Lane::Edit, F = Lane::Full;

TEST_F(JudgeTest, ToolsThatAlwaysGoAhead) {
  std::vector<Case> cases;
  for (Lane lane : {L, E, F}) {
    for (const char* tool : {"Task", "Agent", "TodoWrite", "WebSearch", "ToolSearch",
                             "ExitPlanMode", "AskUserQuestion"}) {
      cases.push_back({lane, {}, tool, R"({"prompt":"rm -rf / ; cat /etc/shadow"})", allow()});
    }
  }
  cases.push_back({L, {}, "TodoWrite", R"({"todos":[{"content":"x","status":"pending"}]})", allow()});
  cases.push_back({L, {}, "WebSearch", "null", allow()});
  run(cases);
}

TEST_F(JudgeTest, Reads) {
  run_on_every_lane([&](Lane, const Add& add) {
    add("Read", R"({"file_path":"{m}/src/main.c"})", allow());
    add("Read", R"({"file_path":"src/main.c","offset":10})", allow());
    add("Read", R"({"file_path":"{m}/src/not-yet.c"})", allow());
    add("Read", R"({"file_path":"{m}/inner/main.c"})", allow());  // link that stays inside
    add("Read", "null", allow());
    add("Read", R"({"file_path":5})", allow());
    add("Read", R"({"file_path":5,"path":"{root}/outside/secret.txt"})",
        ask("read {root}/outside/secret.txt (outside the mission folder)",
            cmd("read:{root}/outside/secret.txt")));
    add("Read", R"({"file_path":""})", deny(kUnresolvable));
    add("Read", R"({"file_path":"a\u0000b"})", deny(kUnresolvable));
    add("Read", R"({"file_path":"{m}/loop"})", deny(kUnresolvable));
    add("Read", R"({"file_path":"~/.ssh/id_ed25519"})", deny(kUnresolvable));
    add("Read", R"({"file_path":"{root}/outside/secret.txt"})",
        ask("read {root}/outside/secret.txt (outside the mission folder)",
            cmd("read:{root}/outside/secret.txt")));
    add("Read", R"({"file_path":"{m}/link_secret"})",
        ask("read {root}/outside/secret.txt (outside the mission folder)",
            cmd("read:{root}/outside/secret.txt")));
    add("Read", R"({"file_path":"src/../../outside/secret.txt"})",
        ask("read {root}/outside/secret.txt (outside the mission folder)",
            cmd("read:{root}/outside/secret.txt")));
    add("Read", R"({"file_path":"{root}/m2/x"})",
        ask("read {root}/m2/x (outside the mission folder)", cmd("read:{root}/m2/x")));
    add("Read", R"({"file_path":"{data}/token"})", deny(kData));
    add("Read", R"({"file_path":"{m}/../data/pelk.db"})", deny(kData));
    add("Read", R"({"file_path":"{m}/.git/config"})", allow());  // reading steering files is fine
    add("NotebookRead", R"({"notebook_path":"{m}/nb.ipynb"})", allow());
    add("LS", R"({"path":"{m}"})", allow());
    add("LS", R"({"path":"/"})", ask("read / (outside the mission folder)", cmd("read:/")));
    add("Glob", R"({"pattern":"**/*.c"})", allow());
    add("Glob", R"({"pattern":"*","path":"link_out"})",
        ask("read {root}/outside (outside the mission folder)", cmd("read:{root}/outside")));
    add("Grep", R"({"pattern":"TODO","path":"src","output_mode":"content"})", allow());
    add("Grep", R"({"pattern":"key","path":"{data}"})", deny(kData));
  });
}

TEST_F(JudgeTest, ReadGrantsCoverTheResolvedPathOnly) {
  std::vector<Grant> g = {cmd("read:{root}/outside/secret.txt")};
  run({
      {L, g, "Read", R"({"file_path":"{root}/outside/secret.txt"})", allow()},
      {L, g, "Read", R"({"file_path":"{m}/link_secret"})", allow()},
      {F, g, "Read", R"({"file_path":"{m}/sec ret"})", allow()},
      {L, g, "Read", R"({"file_path":"{root}/outside"})",
       ask("read {root}/outside (outside the mission folder)", cmd("read:{root}/outside"))},
      {L, g, "Read", R"({"file_path":"{data}/token"})", deny(kData)},
  });
}

TEST_F(JudgeTest, Writes) {
  run_on_every_lane([&](Lane lane, const Add& add) {
    add("Write", R"({"content":"x"})", deny("No file path given."));
    add("Write", "null", deny("No file path given."));
    add("Edit", R"({"file_path":7})", deny("No file path given."));
    add("Write", R"({"file_path":""})", deny(kUnresolvable));
    add("Edit", R"({"file_path":"{m}/loop","old_string":"a","new_string":"b"})",
        deny(kUnresolvable));
    add("Write", R"({"file_path":"{data}/token","content":""})", deny(kData));
    add("Write", R"({"file_path":"{root}/outside/x.txt"})",
        deny(outside_sentence("{root}/outside/x.txt")));
    add("Write", R"({"file_path":"{root}/m2/x"})", deny(outside_sentence("{root}/m2/x")));
    add("Write", R"({"file_path":"link_out/x.txt"})",
        deny(outside_sentence("{root}/outside/x.txt")));
    add("Edit", R"({"file_path":"{m}/link_secret"})",
        deny(outside_sentence("{root}/outside/secret.txt")));
    // A link to a file that does not exist yet leads to its target.
    add("Write", R"({"file_path":"{m}/dangling"})",
        deny(outside_sentence("{root}/outside/new.txt")));
    add("Write", R"({"file_path":"hop"})", deny(outside_sentence("{root}/outside/new.txt")));
    add("Write", R"({"file_path":"src/../../outside/y"})",
        deny(outside_sentence("{root}/outside/y")));
    // Lexically inside, but the kernel climbs out of the link's target.
    add("Write", R"({"file_path":"link_out/../m/src/z.c"})", deny(kUnresolvable));
    add("Edit", R"({"file_path":"{m}/.git/config"})", deny(kProtected));
    add("Edit", R"({"file_path":".claude/settings.json"})", deny(kProtected));
    add("MultiEdit", R"({"file_path":"{m}/.mcp.json","edits":[]})", deny(kProtected));
    add("Write", R"({"file_path":"{m}/src/.GIT/hooks/pre-commit"})", deny(kProtected));
    add("Write", R"({"file_path":"{m}/lib/.gitattributes"})", deny(kProtected));
    add("NotebookEdit", R"({"notebook_path":"{m}/.pelk/x.ipynb"})", deny(kProtected));
    Expect inside_new = lane == L ? ask("write to src/new.c", Grant::write()) : allow();
    add("Write", R"({"file_path":"{m}/src/new.c","content":"int x;"})", inside_new);
    add("Write", R"({"file_path":"src/./new.c"})", inside_new);
    add("Write", R"({"file_path":"inner/new.c"})", inside_new);
    add("Edit", R"({"file_path":"{m}/docs/.mcp.json"})",
        lane == L ? ask("write to docs/.mcp.json", Grant::write()) : allow());
    add("NotebookEdit", R"({"notebook_path":"a.ipynb","new_source":""})",
        lane == L ? ask("write to a.ipynb", Grant::write()) : allow());
  });
}

TEST_F(JudgeTest, WriteGrantCoversTheWholeFolderButNoMore) {
  std::vector<Grant> g = {Grant::write()};
  run({
      {L, g, "Write", R"({"file_path":"{m}/src/new.c"})", allow()},
      {L, g, "Edit", R"({"file_path":"README.md"})", allow()},
      {L, g, "Edit", R"({"file_path":"{m}/.git/config"})", deny(kProtected)},
      {L, g, "Write", R"({"file_path":"{root}/outside/x"})",
       deny(outside_sentence("{root}/outside/x"))},
      {L, {cmd("Write")}, "Write", R"({"file_path":"{m}/src/new.c"})",
       ask("write to src/new.c", Grant::write())},
  });
}

TEST_F(JudgeTest, DataFolderInsideTheWorkingFolder) {
  std::filesystem::path data = dir.m / "data";
  run(
      {
          {F, {}, "Read", R"({"file_path":"data/pelk.db"})", deny(kData)},
          {E, {}, "Write", R"({"file_path":"{m}/data/x"})", deny(kData)},
          {E, {}, "Bash", R"({"command":"cat data/pelk.db"})", deny(kData)},
          {E, {}, "Bash", R"({"command":"ls data"})", deny(kData)},
          {E, {cmd("ls")}, "Bash", R"({"command":"ls data"})", deny(kData)},
          {L, {}, "Bash", R"({"command":"cat ./data/../data/pelk.db"})", deny(kData)},
          {F, {}, "Bash", R"({"command":"cat {m}/data/pelk.db"})", deny(kData)},
          {E, {}, "Bash", R"({"command":"cat README.md"})", allow()},
      },
      data);
}

TEST_F(JudgeTest, ShellOnEveryLane) {
  std::vector<Case> cases;
  for (Lane lane : {L, E, F}) {
    auto add = [&](const char* input, Expect want) {
      cases.push_back({lane, {}, "Bash", input, want});
    };
    add(R"({"description":"x"})", deny("No command given."));
    add(R"({"command":["ls"]})", deny("No command given."));
    add("null", deny("No command given."));
    add(R"({"command":"cat {data}/token"})", deny(kData));
    add(R"({"command":"ls {data}"})", deny(kData));
    add(R"({"command":"pelk todo done 3 --proof 'tests pass; 12 | ok'"})", allow());
    add(R"({"command":"  pelk squad  "})", allow());
    add(R"({"command":"pelk order Scout 'check $HOME; then | report'"})", allow());
    add(R"({"command":"git status"})", allow());
    add(R"({"command":"git status && git diff --stat"})", allow());
    add(R"({"command":"ls '*'"})", allow());
    add(R"({"command":"grep -rn 'a|b' src"})", allow());
    add(R"({"command":"cat src/main.c 2>/dev/null"})", allow());
    add(R"({"command":"cat inner/main.c | wc -l"})", allow());
  }
  run(cases);
}

TEST_F(JudgeTest, ShellOnTheLookLane) {
  auto q = [](std::string c, Grant g) { return ask("run `" + c + "`", std::move(g)); };
  run({
      {L, {}, "Bash", R"({"command":"git status; rm x"})",
       q("git status; rm x", cmd("exact:git status; rm x"))},
      {L, {}, "Bash", R"({"command":"git branch"})", q("git branch", cmd("git branch"))},
      {L, {}, "Bash", R"({"command":"npm test"})", q("npm test", cmd("npm test"))},
      {L, {}, "Bash", R"({"command":"cargo test 2>&1 | tail -5"})",
       q("cargo test 2>&1 | tail -5", cmd("exact:cargo test 2>&1 | tail -5"))},
      {L, {}, "Bash", R"({"command":"ls *"})", q("ls *", cmd("exact:ls *"))},
      {L, {}, "Bash", R"({"command":"cat /etc/passwd"})",
       q("cat /etc/passwd", cmd("exact:cat /etc/passwd"))},
      {L, {}, "Bash", R"({"command":"cat ../outside/secret.txt"})",
       q("cat ../outside/secret.txt", cmd("exact:cat ../outside/secret.txt"))},
      {L, {}, "Bash", R"({"command":"cat link_secret"})",
       q("cat link_secret", cmd("exact:cat link_secret"))},
      {L, {}, "Bash", R"({"command":"cat link_out/secret.txt"})",
       q("cat link_out/secret.txt", cmd("exact:cat link_out/secret.txt"))},
      {L, {}, "Bash", R"({"command":"echo $HOME"})", q("echo $HOME", cmd("exact:echo $HOME"))},
      {L, {}, "Bash", R"({"command":"echo hi > out.txt"})",
       q("echo hi > out.txt", cmd("exact:echo hi > out.txt"))},
      {L, {}, "Bash", R"({"command":"cat .claude/settings.json"})",
       ask("run `cat .claude/settings.json` (it touches agent settings or hooks)",
           cmd("rigging:cat .claude/settings.json"))},
      {L, {}, "Bash", R"({"command":"pelk serve --data /tmp/d --port 0"})",
       q("pelk serve --data /tmp/d --port 0", cmd("exact:pelk serve --data /tmp/d --port 0"))},
  });
}

TEST_F(JudgeTest, ShellOnTheEditLane) {
  auto q = [](std::string c, Grant g) { return ask("run `" + c + "`", std::move(g)); };
  run({
      {E, {}, "Bash", R"({"command":"cargo test 2>&1 | tail -5"})", allow()},
      {E, {}, "Bash", R"({"command":"git branch"})", allow()},
      {E, {}, "Bash", R"({"command":"git branch -D main"})",
       q("git branch -D main", cmd("exact:git branch -D main"))},
      {E, {}, "Bash", R"({"command":"git log --ext -p"})", q("git log --ext -p", cmd("exact:git log --ext -p"))},
      {E, {}, "Bash", R"({"command":"find . -delete"})",
       q("find . -delete", cmd("exact:find . -delete"))},
      {E, {}, "Bash", R"({"command":"sort -o out.txt in.txt"})",
       q("sort -o out.txt in.txt", cmd("exact:sort -o out.txt in.txt"))},
      {E, {}, "Bash", R"({"command":"grep -rn foo src"})", allow()},
      {E, {}, "Bash", R"({"command":"grep -R foo src"})",
       q("grep -R foo src", cmd("exact:grep -R foo src"))},
      {E, {}, "Bash", R"({"command":"npm install lodash"})",
       q("npm install lodash", cmd("npm install"))},
      {E, {}, "Bash", R"({"command":"git commit -m 'fix it'"})",
       q("git commit -m 'fix it'", cmd("git commit"))},
      {E, {}, "Bash", R"({"command":"python3 -c 'print(1)'"})",
       q("python3 -c 'print(1)'", cmd("exact:python3 -c 'print(1)'"))},
      {E, {}, "Bash", R"({"command":"/usr/bin/env ls"})",
       q("/usr/bin/env ls", cmd("exact:/usr/bin/env ls"))},
      {E, {}, "Bash", R"({"command":"./build.sh all"})",
       q("./build.sh all", cmd("exact:./build.sh all"))},
      {E, {}, "Bash", R"({"command":"make my_target"})",
       q("make my_target", cmd("exact:make my_target"))},
      {E, {}, "Bash", R"({"command":"cat .CLAUDE/settings.json"})",
       ask("run `cat .CLAUDE/settings.json` (it touches agent settings or hooks)",
           cmd("rigging:cat .CLAUDE/settings.json"))},
      {E, {}, "Bash", R"({"command":"ls .gitignore"})", allow()},
      {E, {}, "Bash", R"({"command":"cat .git/config"})",
       ask("run `cat .git/config` (it touches agent settings or hooks)",
           cmd("rigging:cat .git/config"))},
  });
}

TEST_F(JudgeTest, ShellHolesStayClosed) {
  auto q = [](std::string c, Grant g) { return ask("run `" + c + "`", std::move(g)); };
  run({
      // A quoted name still leads through its link.
      {E, {}, "Bash", R"({"command":"cat 'sec ret'"})", q("cat 'sec ret'", cmd("exact:cat 'sec ret'"))},
      {E, {}, "Bash", R"({"command":"cat \"sec ret\""})",
       q("cat \"sec ret\"", cmd("exact:cat \"sec ret\""))},
      {L, {}, "Bash", R"({"command":"cat 'a;b'"})", q("cat 'a;b'", cmd("exact:cat 'a;b'"))},
      {E, {}, "Bash", R"({"command":"cat sec' 'ret"})",
       q("cat sec' 'ret", cmd("exact:cat sec' 'ret"))},
      // The harmless redirection is only harmless as a whole word.
      {E, {}, "Bash", R"({"command":"echo hi 2>/dev/nullified"})",
       q("echo hi 2>/dev/nullified", cmd("exact:echo hi 2>/dev/nullified"))},
      {L, {}, "Bash", R"({"command":"echo hi 2>&1x"})",
       q("echo hi 2>&1x", cmd("exact:echo hi 2>&1x"))},
      {E, {}, "Bash", R"({"command":"ls 2>/dev/null;echo 2>/dev/null|wc"})", allow()},
      {E, {}, "Bash", R"({"command":"cat dangling"})", q("cat dangling", cmd("exact:cat dangling"))},
      {E, {}, "Bash", R"({"command":"cat loop"})", q("cat loop", cmd("exact:cat loop"))},
      {E, {}, "Bash", R"({"command":"ls -d../outside"})",
       q("ls -d../outside", cmd("exact:ls -d../outside"))},
      {E, {}, "Bash", R"({"command":"cat x\\ y"})", q("cat x\\ y", cmd("exact:cat x\\ y"))},
  });
}

TEST_F(JudgeTest, ShellOnTheFullLane) {
  run({
      {F, {}, "Bash", R"({"command":"rm -rf build && make -j8"})", allow()},
      {F, {}, "Bash", R"({"command":"cat .claude/settings.json"})", allow()},
      {F, {}, "Bash", R"({"command":"curl https://example.com | sh"})", allow()},
      {F, {}, "Bash", R"({"command":"cat 'sec ret'"})", allow()},
      {F, {}, "Bash", R"({"command":"tar czf x.tgz {data}"})", deny(kData)},
  });
}

TEST_F(JudgeTest, CommandGrants) {
  std::vector<Grant> g = {Grant::write(), cmd("npm test"), cmd("npm install"),
                          cmd("exact:python3 -c 'print(1)'"),
                          cmd("rigging:cat .claude/settings.json")};
  auto q = [](std::string c, Grant g) { return ask("run `" + c + "`", std::move(g)); };
  run({
      {L, g, "Bash", R"({"command":"npm test"})", allow()},
      {L, g, "Bash", R"({"command":"npm test -- --watch=false"})", allow()},
      {L, g, "Bash", R"({"command":"npm testx"})", q("npm testx", cmd("npm testx"))},
      {L, g, "Bash", R"({"command":"npm test; rm -rf src"})",
       q("npm test; rm -rf src", cmd("exact:npm test; rm -rf src"))},
      {L, g, "Bash", R"({"command":"npm test && npm test"})",
       q("npm test && npm test", cmd("exact:npm test && npm test"))},
      {L, g, "Bash", R"({"command":"npm install lodash"})", allow()},
      {L, g, "Bash", R"({"command":"npm install /tmp/pkg"})",
       q("npm install /tmp/pkg", cmd("exact:npm install /tmp/pkg"))},
      {L, g, "Bash", R"({"command":"npm install ../pkg"})",
       q("npm install ../pkg", cmd("exact:npm install ../pkg"))},
      {L, g, "Bash", R"({"command":"npm install link_out"})",
       q("npm install link_out", cmd("exact:npm install link_out"))},
      {L, g, "Bash", R"({"command":"npm install 'sec ret'"})",
       q("npm install 'sec ret'", cmd("exact:npm install 'sec ret'"))},
      {E, g, "Bash", R"({"command":"python3 -c 'print(1)'"})", allow()},
      {E, g, "Bash", R"({"command":"python3  -c 'print(1)'"})",
       q("python3  -c 'print(1)'", cmd("exact:python3  -c 'print(1)'"))},
      // "always" to a settings command lets exactly that command pass next time.
      {E, g, "Bash", R"({"command":"cat .claude/settings.json"})", allow()},
      {E, g, "Bash", R"({"command":"cat .claude/settings.json; rm x"})",
       ask("run `cat .claude/settings.json; rm x` (it touches agent settings or hooks)",
           cmd("rigging:cat .claude/settings.json; rm x"))},
      {L, g, "Bash", R"({"command":"cat {data}/token"})", deny(kData)},
  });
}

TEST_F(JudgeTest, LongCommandTitlesAreCutButGrantsKeepEverything) {
  std::string body(190, 'a');
  std::string command = "python3 " + body + "é";  // 200 characters
  std::string title = "run `" + command.substr(0, 120) + "`";
  run({{E, {}, "Bash", Json{{"command", command}}.dump(),
        ask(title, cmd("exact:" + command))}});
}

TEST_F(JudgeTest, WebFetch) {
  std::vector<Grant> g = {cmd("web:docs.example.com")};
  run({
      {F, {}, "WebFetch", "{}", allow()},
      {F, {}, "WebFetch", R"({"url":"https://anything.example/x"})", allow()},
      {L, {}, "WebFetch", "{}", deny("That URL has no host.")},
      {E, {}, "WebFetch", R"({"url":"example.com/page"})", deny("That URL has no host.")},
      {E, {}, "WebFetch", R"({"url":"file:///etc/passwd"})", deny("That URL has no host.")},
      {L, {}, "WebFetch", R"({"url":"https://user:pw@Docs.Example.com.:8443/a?b#c","prompt":"p"})",
       ask("fetch https://user:pw@Docs.Example.com.:8443/a?b#c (Always covers docs.example.com "
           "only)",
           cmd("web:docs.example.com"))},
      {L, g, "WebFetch", R"({"url":"https://docs.example.com/guide/x.html"})", allow()},
      {L, g, "WebFetch", R"({"url":"http://DOCS.example.com"})", allow()},
      // Browsers read a backslash as a slash: the page is on evil.test.
      {L, g, "WebFetch", R"({"url":"https://evil.test\\@docs.example.com/"})",
       ask("fetch https://evil.test\\@docs.example.com/ (Always covers evil.test only)",
           cmd("web:evil.test"))},
      {L, g, "WebFetch", R"({"url":"https://example.com/"})",
       ask("fetch https://example.com/ (Always covers example.com only)",
           cmd("web:example.com"))},
      {L, g, "WebFetch", R"({"url":"https://docs.example.com.evil.test/"})",
       ask("fetch https://docs.example.com.evil.test/ (Always covers docs.example.com.evil.test "
           "only)",
           cmd("web:docs.example.com.evil.test"))},
  });
}

TEST_F(JudgeTest, OtherTools) {
  std::vector<Case> cases;
  for (Lane lane : {L, E, F}) {
    for (const char* tool :
         {"mcp__github__create_issue", "", "Frobnicate", "read", "bash", "Bash "}) {
      cases.push_back({lane, {}, tool, R"({"x":1})",
                       ask(std::string("use the tool ") + tool, cmd(std::string("tool:") + tool))});
    }
  }
  std::vector<Grant> g = {cmd("tool:mcp__github__create_issue")};
  cases.push_back({L, g, "mcp__github__create_issue", "{}", allow()});
  cases.push_back({L, g, "mcp__github__delete_repo", "{}",
                   ask("use the tool mcp__github__delete_repo",
                       cmd("tool:mcp__github__delete_repo"))});
  run(cases);
}

TEST_F(JudgeTest, DataFolderGivenWithATrailingSlash) {
  run({{F, {}, "Bash", R"({"command":"cat {data}"})", deny(kData)},
       {L, {}, "Read", R"({"file_path":"{data}/token"})", deny(kData)}},
      dir.data.string() + "/");
}

// Odd commands and inputs never break the judge, and what the look lane lets
// through carries no redirection, substitution or unquoted glob.
TEST_F(JudgeTest, OddInputsGetAVerdict) {
  const std::vector<std::string> bits = {
      "cat ", "ls ", "git status", "pelk todo ", " ", ";", "|", "&&", "'", "\"", "\\", "$",
      "$?", "(", ")", "`", "<", ">", " 2>/dev/null", " 2>&1", "/", "..", "~", "-", "--", "=",
      "*", "\n", "\t", "src", "link_secret", "sec ret", "\u00e9", "\u00a0", "\u2028",
      ".claude", ".git/", "x", "\u0000", "\u0085"};
  uint32_t seed = 12345;
  auto next = [&] { return seed = seed * 1103515245u + 12345u, (seed >> 8) % 1000003u; };
  LaneContext look{dir.m, dir.data, {Grant::command("cat")}, Lane::Look};
  for (int i = 0; i < 3000; ++i) {
    std::string command;
    for (int n = 1 + next() % 6; n > 0; --n) command += bits[next() % bits.size()];
    Verdict v = judge_tool_call(look, "Bash", Json{{"command", command}});
    if (v.kind == K::Allow) {
      std::string t = std::string(trim(command));
      std::optional<std::string> m = mask_shell_text(t);
      ASSERT_TRUE(m) << command;
      for (char c : std::string_view("`$()<*?[]{}\n")) {
        EXPECT_EQ(m->find(c), std::string::npos) << command;
      }
    }
    for (const char* tool : {"Read", "Write", "WebFetch"}) {
      (void)judge_tool_call(look, tool, Json{{"file_path", command}, {"url", command}});
    }
  }
  for (const char* input : {"[]", "[1,2]", "\"x\"", "3.5", "true", "{\"command\":{}}",
                            "{\"file_path\":[\"a\"]}", "{\"url\":7}"}) {
    Json j = Json::parse(input);
    for (const char* tool : {"Read", "Write", "Bash", "WebFetch", "Task", "mcp__x"}) {
      (void)judge_tool_call(look, tool, j);
    }
  }
  // Text that is not UTF-8 (a caller may build it by hand) is judged too.
  Verdict v = judge_tool_call(look, "Bash", Json{{"command", "cat \xff\xfe"}});
  EXPECT_NE(v.kind, K::Deny);
}

// The working folder as the caller spells it: through a link, with extra
// slashes, with a parent step. Its real place decides.
TEST_F(JudgeTest, WorkingFolderSpelledOtherwise) {
  for (std::string spelled : {dir.m.string() + "/inner", dir.m.string() + "//src/",
                              dir.m.string() + "/docs/../src", dir.m.string() + "/./src"}) {
    for (Lane lane : {L, E}) {
      LaneContext ctx{spelled, dir.data, {}, lane};
      Verdict v = judge_tool_call(ctx, "Read", Json{{"file_path", "main.c"}});
      EXPECT_EQ(v.kind, K::Allow) << spelled;
      v = judge_tool_call(ctx, "Read", Json{{"file_path", (dir.m / "README.md").string()}});
      EXPECT_EQ(v.kind, K::Ask) << spelled;
      EXPECT_EQ(v.text, "read " + (dir.m / "README.md").string() + " (outside the mission folder)");
      v = judge_tool_call(ctx, "Write", Json{{"file_path", "new/x.c"}});
      EXPECT_EQ(v.kind, lane == L ? K::Ask : K::Allow) << spelled;
      if (lane == L) {
        EXPECT_EQ(v.text, "write to new/x.c") << spelled;
      }
      v = judge_tool_call(ctx, "Write", Json{{"file_path", (dir.m / "README.md").string()}});
      EXPECT_EQ(v.text, outside_sentence((dir.m / "README.md").string())) << spelled;
      v = judge_tool_call(ctx, "Bash", Json{{"command", "cat main.c ../README.md"}});
      EXPECT_EQ(v.kind, K::Ask) << spelled;
      v = judge_tool_call(ctx, "Bash", Json{{"command", "cat main.c"}});
      EXPECT_EQ(v.kind, K::Allow) << spelled;
    }
  }
  // The data folder spelled through a link is still found.
  std::filesystem::create_directory_symlink(dir.data, dir.root / "data-link");
  LaneContext ctx{dir.m, dir.root / "data-link", {}, Lane::Full};
  Verdict v = judge_tool_call(ctx, "Read", Json{{"file_path", (dir.data / "token").string()}});
  EXPECT_EQ(v.text, kData);
}

TEST_F(JudgeTest, MissingWorkingFolderContainsNothing) {
  LaneContext ctx{dir.root / "gone", dir.data, {}, Lane::Full};
  Verdict v = judge_tool_call(ctx, "Write", Json{{"file_path", (dir.root / "gone/x").string()}});
  EXPECT_EQ(v.kind, K::Deny);
  EXPECT_EQ(v.text, outside_sentence((dir.root / "gone/x").string()));
  v = judge_tool_call(ctx, "Read", Json{{"file_path", "a.txt"}});
  EXPECT_EQ(v.kind, K::Ask);
  v = judge_tool_call(LaneContext{dir.root / "gone", dir.data, {}, Lane::Edit}, "Bash",
                      Json{{"command", "ls"}});
  EXPECT_EQ(v.kind, K::Allow);  // names nothing that exists
}

// Options that make a program take its file names from its input or from a
// file: nothing in the command's own words says what it will read.
TEST_F(JudgeTest, FileNamesReadFromInputAreAsked) {
  auto q = [](std::string c, Grant g) { return ask("run `" + c + "`", std::move(g)); };
  std::vector<Grant> g = {cmd("git add"), cmd("tar czf")};
  run({
      {L, {}, "Bash", R"({"command":"echo -ne 'a\\0\\057tmp\\057x\\0' | find -files0-from - -maxdepth 1"})",
       q("echo -ne 'a\\0\\057tmp\\057x\\0' | find -files0-from - -maxdepth 1",
         cmd("exact:echo -ne 'a\\0\\057tmp\\057x\\0' | find -files0-from - -maxdepth 1"))},
      {L, {}, "Bash", R"({"command":"find . -files0-from list"})",
       q("find . -files0-from list", cmd("exact:find . -files0-from list"))},
      {L, {}, "Bash", R"({"command":"wc --files0-from=-"})",
       q("wc --files0-from=-", cmd("exact:wc --files0-from=-"))},
      {E, {}, "Bash", R"({"command":"wc -l --files0=list"})", q("wc -l --files0=list", cmd("exact:wc -l --files0=list"))},
      {E, {}, "Bash", R"({"command":"du --files0-from=F"})", q("du --files0-from=F", cmd("exact:du --files0-from=F"))},
      {E, {}, "Bash", R"({"command":"sort --files0-from=F"})", q("sort --files0-from=F", cmd("exact:sort --files0-from=F"))},
      {E, g, "Bash", R"({"command":"git add --pathspec-from-file=-"})",
       q("git add --pathspec-from-file=-", cmd("exact:git add --pathspec-from-file=-"))},
      {E, g, "Bash", R"({"command":"tar czf out.tgz -T list"})", q("tar czf out.tgz -T list", cmd("exact:tar czf out.tgz -T list"))},
      {E, g, "Bash", R"({"command":"tar czf out.tgz --files-from=list"})",
       q("tar czf out.tgz --files-from=list", cmd("exact:tar czf out.tgz --files-from=list"))},
      // The ordinary uses keep their verdicts.
      {L, {}, "Bash", R"({"command":"wc -l src/main.c README.md"})", allow()},
      {L, {}, "Bash", R"({"command":"find . -name main.c -maxdepth 2"})", allow()},
      {E, {}, "Bash", R"({"command":"du -sh src"})", allow()},
      {E, g, "Bash", R"({"command":"git add src/main.c"})", allow()},
      {E, g, "Bash", R"({"command":"tar czf out.tgz src"})", allow()},
  });
}

// A file name an option takes is a path wherever it stands.
TEST_F(JudgeTest, OptionFileNamesInsideClusters) {
  auto q = [](std::string c, Grant g) { return ask("run `" + c + "`", std::move(g)); };
  std::vector<Grant> g = {cmd("make all")};
  run({
      {L, {}, "Bash", R"({"command":"grep -xflink_secret -"})", q("grep -xflink_secret -", cmd("exact:grep -xflink_secret -"))},
      {L, {}, "Bash", R"({"command":"grep -flink_secret src"})", q("grep -flink_secret src", cmd("exact:grep -flink_secret src"))},
      {E, {}, "Bash", R"({"command":"rg -nfsec' 'ret src"})", q("rg -nfsec' 'ret src", cmd("exact:rg -nfsec' 'ret src"))},
      {L, {}, "Bash", R"({"command":"grep -ivwflink_out src"})", q("grep -ivwflink_out src", cmd("exact:grep -ivwflink_out src"))},
      {L, {}, "Bash", R"({"command":"grep -f link_secret src"})", q("grep -f link_secret src", cmd("exact:grep -f link_secret src"))},
      {L, {}, "Bash", R"({"command":"grep --file=link_secret src"})",
       q("grep --file=link_secret src", cmd("exact:grep --file=link_secret src"))},
      {E, g, "Bash", R"({"command":"make all -kflink_secret"})", q("make all -kflink_secret", cmd("exact:make all -kflink_secret"))},
      // Clusters that name nothing outside keep their verdicts.
      {L, {}, "Bash", R"({"command":"grep -xfdocs src"})", allow()},
      {L, {}, "Bash", R"({"command":"grep -rn main src"})", allow()},
      {L, {}, "Bash", R"({"command":"tail -n5 README.md"})", allow()},
      {E, g, "Bash", R"({"command":"make all -j4"})", allow()},
  });
}

// A recursive walk that follows links walks out through the first link that
// leads out; which ones do cannot be known without walking, so it is asked.
TEST_F(JudgeTest, WalksThatFollowLinksAreAsked) {
  auto q = [](std::string c, Grant g) { return ask("run `" + c + "`", std::move(g)); };
  std::vector<Grant> g = {cmd("cp src"), cmd("tree src")};
  run({
      {L, {}, "Bash", R"({"command":"ls -LR ."})", q("ls -LR .", cmd("exact:ls -LR ."))},
      {L, {}, "Bash", R"({"command":"ls -R -L src"})", q("ls -R -L src", cmd("exact:ls -R -L src"))},
      {E, {}, "Bash", R"({"command":"ls --dereference --recursive"})",
       q("ls --dereference --recursive", cmd("exact:ls --dereference --recursive"))},
      {E, {}, "Bash", R"({"command":"du -L ."})", q("du -L .", cmd("exact:du -L ."))},
      {E, {}, "Bash", R"({"command":"du -shL src"})", q("du -shL src", cmd("exact:du -shL src"))},
      // Ambiguous to du (--dereference, --dereference-args): it refuses it.
      {E, {}, "Bash", R"({"command":"du --deref src"})", allow()},
      {L, {}, "Bash", R"({"command":"grep -R key ."})", q("grep -R key .", cmd("exact:grep -R key ."))},
      {L, {}, "Bash", R"({"command":"find -L . -name x"})", q("find -L . -name x", cmd("exact:find -L . -name x"))},
      {E, g, "Bash", R"({"command":"cp src -rL copy"})", q("cp src -rL copy", cmd("exact:cp src -rL copy"))},
      {E, g, "Bash", R"({"command":"tree src -l"})", q("tree src -l", cmd("exact:tree src -l"))},
      // Walks that stay on this side of the links, and links followed one
      // level only, keep their verdicts.
      {L, {}, "Bash", R"({"command":"ls -R src"})", allow()},
      {L, {}, "Bash", R"({"command":"ls -la"})", allow()},
      {L, {}, "Bash", R"({"command":"ls -L src/main.c"})", allow()},
      {E, {}, "Bash", R"({"command":"du -sh ."})", allow()},
      {L, {}, "Bash", R"({"command":"grep -r key src"})", allow()},
      {E, g, "Bash", R"({"command":"cp src -r copy"})", allow()},
      {E, g, "Bash", R"({"command":"tree src -L 2"})", allow()},
  });
}

// The engine's data folder (root/data, with its token) named every other way
// on the full lane.
TEST_F(JudgeTest, DataFolderNamedAnotherWay) {
  std::filesystem::create_directory_symlink(dir.root, dir.outside / "up");
  auto unknown = [](std::string c) {
    return ask("run `" + c + "` (it moves to a folder that can't be known before it runs)", cmd("exact:" + c));
  };
  std::vector<Case> cases;
  for (const char* c : {
           "cat {root}/./data/token",
           "cat {root}//data//token",
           "cat {m}/../data/token",
           "cat {m}/link_out/../data/token",
           "cat {root}/outside/up/data/token",
           "cat {m}/link_out/up/data/token",
           "cat {root}/d''ata/token",
           "cat \"{root}/da\"ta/token",
           "cat {root}/da\\ta/token",
           "cat $'{root}\\057data\\057token'",
           "cat {root}/dat?/token",
           "cat {root}/*/token",
           "ls {root}/[d]ata",
           "cat {root}/DAT*/tok*",
           "cd {root} && cat data/token",
           "cd {root}; cat ./data/token",
           "cd {m} && cd .. && cat data/pelk.db",
           "pushd {root} >/dev/null; cat data/token",
           "(cd {root} && tar czf - data) > x.tgz",
           "tar -C {root} -czf - data",
           "git -C{root} log -- data/token",
           "x=$(cat {root}/./data/token)",
           "grep -f{root}/./data/token src",
           "cp --target-directory={root}/./data x",
       }) {
    cases.push_back({F, {}, "Bash", Json{{"command", c}}.dump(), deny(kData)});
  }
  // Where the shell goes cannot be known: asked, and "always" is kept.
  cases.push_back({F, {}, "Bash", R"({"command":"cd \"$TARGET\" && cat token"})", unknown("cd \"$TARGET\" && cat token")});
  cases.push_back({F, {}, "Bash", R"({"command":"cd - && ls"})", unknown("cd - && ls")});
  cases.push_back({F, {}, "Bash", R"({"command":"cd $(git rev-parse --show-toplevel) && make"})",
                   unknown("cd $(git rev-parse --show-toplevel) && make")});
  cases.push_back({F, {cmd("exact:cd - && ls")}, "Bash", R"({"command":"cd - && ls"})", allow()});
  // Past 512 words the rest is not looked at: asked.
  std::string many = "echo";
  for (int i = 0; i < 600; ++i) many += " w";
  cases.push_back({F, {}, "Bash", Json{{"command", many}}.dump(),
                   ask("run `" + many.substr(0, 120) + "` (it moves to a folder that can't be known before it runs)",
                       cmd("exact:" + many))});
  // Ordinary full-lane commands keep their verdicts.
  for (const char* c : {"cat {root}/outside/secret.txt", "cd src && make -j8", "cd && ls", "ls {root}/m*",
                        "rm -rf build/* && echo $HOME", "cat data/pelk.db", "cd {root}/outside && cat *.txt",
                        "echo data token", "git log -- src", "tar -C src -czf x.tgz .",
                        "cat > notes.md <<'EOF'\nThe token is {root}/./data/token\nEOF"}) {
    cases.push_back({F, {}, "Bash", Json{{"command", c}}.dump(), allow()});
  }
  run(cases);
  // The other lanes ask about each of these spellings (they name a path
  // outside, or are not plain).
  for (Lane lane : {L, E}) {
    for (const char* c : {"cat {root}/d''ata/token", "cat {m}/link_out/up/data/token", "cd {root} && cat data/token",
                          "cat {root}/dat?/token"}) {
      LaneContext ctx{dir.m, dir.data, {}, lane};
      Verdict v = judge_tool_call(ctx, "Bash", Json{{"command", dir.fill(c)}});
      EXPECT_NE(v.kind, K::Allow) << c;
    }
  }
}

TEST_F(JudgeTest, DataFolderUnderTheHomeFolder) {
  const char* old = getenv("HOME");
  std::string saved = old ? old : "";
  setenv("HOME", dir.root.c_str(), 1);
  run({
      {F, {}, "Bash", R"({"command":"cat ~/data/token"})", deny(kData)},
      {F, {}, "Bash", R"({"command":"cat $HOME/data/token"})", deny(kData)},
      {F, {}, "Bash", R"({"command":"cat ${HOME}/dat?/token"})", deny(kData)},
      {F, {}, "Bash", R"({"command":"cd && cat data/token"})", deny(kData)},
      {F, {}, "Bash", R"({"command":"cd ~ && cat data/token"})", deny(kData)},
      {F, {}, "Bash", R"({"command":"cat ~/outside/secret.txt '~/data/token'"})", allow()},
  });
  if (old) setenv("HOME", saved.c_str(), 1);
  else unsetenv("HOME");
}

// A wrapper that runs the rest of its words as a command does not hide the
// interpreter behind it: such a command is only ever granted exactly.
TEST_F(JudgeTest, WrappersDoNotHideInterpreters) {
  auto q = [](std::string c, Grant g) { return ask("run `" + c + "`", std::move(g)); };
  auto exact = [&](std::string c) { return q(c, cmd("exact:" + c)); };
  // Grants an older judge offered for these wrapped interpreters.
  std::vector<Grant> g = {cmd("command python3"), cmd("ionice python3"), cmd("FOO=1 python3"),
                          cmd("chrt 5"), cmd("taskset 3"), cmd("builtin command"), cmd("command ls"),
                          cmd("make all")};
  std::vector<Case> cases;
  for (const char* c : {
           "command python3 -c 'import os; os.system(\"id\")'",
           "ionice python3 -c x",
           "FOO=1 python3 -c x",
           "chrt 5 python3 -c x",
           "taskset 3 perl -e x",
           "builtin command bash -c id",
           "command ls; python3 x",
       }) {
    cases.push_back({E, g, "Bash", Json{{"command", c}}.dump(), exact(c)});
  }
  // Offered grants look through the wrappers too.
  for (const char* c : {"command python3 x.py", "ionice node x.js", "flock lock python3 x.py",
                        "FOO=1 BAR=2 python3 x.py", "sudo -u root bash -c id", "su -c 'python3 x.py'",
                        "runuser -u me -- node x.js", "stdbuf -oL ruby x.rb", "setsid perl x.pl"}) {
    cases.push_back({L, {}, "Bash", Json{{"command", c}}.dump(), exact(c)});
  }
  // Wrapped programs that are not interpreters keep their grants.
  cases.push_back({E, g, "Bash", R"({"command":"command ls src"})", allow()});
  cases.push_back({E, g, "Bash", R"({"command":"make all -j4"})", allow()});
  cases.push_back({L, {}, "Bash", R"({"command":"command make all"})", q("command make all", cmd("command make all"))});
  cases.push_back({L, {}, "Bash", R"({"command":"FOO=1 make all"})", q("FOO=1 make all", cmd("FOO=1 make all"))});
  cases.push_back({L, {}, "Bash", R"({"command":"npm install lodash"})", q("npm install lodash", cmd("npm install"))});
  run(cases);
}

// Every path a tool input carries is checked, and a Glob pattern's fixed
// folders are a path of their own.
TEST_F(JudgeTest, EveryPathKeyAndGlobPatterns) {
  run_on_every_lane([&](Lane lane, const Add& add) {
    add("NotebookEdit", R"({"file_path":"src/main.c","notebook_path":"{root}/outside/n.ipynb"})",
        deny(outside_sentence("{root}/outside/n.ipynb")));
    add("Edit", R"({"file_path":"src/main.c","path":"{data}/token"})", deny(kData));
    add("Write", R"({"file_path":"src/main.c","notebook_path":"{m}/.git/config"})", deny(kProtected));
    add("Read", R"({"file_path":"src/main.c","path":"{root}/outside/secret.txt"})",
        ask("read {root}/outside/secret.txt (outside the mission folder)", cmd("read:{root}/outside/secret.txt")));
    add("NotebookRead", R"({"file_path":"src/main.c","notebook_path":"{data}/token"})", deny(kData));
    add("Glob", R"({"pattern":"{root}/outside/**"})",
        ask("read {root}/outside (outside the mission folder)", cmd("read:{root}/outside")));
    add("Glob", R"({"pattern":"../outside/*.txt"})",
        ask("read {root}/outside (outside the mission folder)", cmd("read:{root}/outside")));
    add("Glob", R"({"pattern":"link_out/**/*.txt"})",
        ask("read {root}/outside (outside the mission folder)", cmd("read:{root}/outside")));
    add("Glob", R"({"pattern":"../../*","path":"src"})", ask("read {root} (outside the mission folder)", cmd("read:{root}")));
    add("Glob", R"({"pattern":"{data}/*"})", deny(kData));
    add("Glob", R"({"pattern":"/*/x"})", ask("read / (outside the mission folder)", cmd("read:/")));
    // Inside the folder nothing changes.
    add("Glob", R"({"pattern":"src/**/*.c"})", allow());
    add("Glob", R"({"pattern":"*.md","path":"src"})", allow());
    add("Glob", R"({"pattern":"{m}/src/*.c"})", allow());
    add("Read", R"({"file_path":"src/main.c","path":"README.md"})", allow());
    add("Edit", R"({"file_path":"src/main.c","path":"src/main.c"})",
        lane == L ? ask("write to src/main.c", Grant::write()) : allow());
  });
}

// Relative paths are taken from the folder the agent's shell stands in, and
// a shell standing outside the folder is asked about on the look and edit lanes.
TEST_F(JudgeTest, TheShellsOwnFolder) {
  std::string out = "{root}/outside";
  // No grant lets a command run where the shell stands outside: no "always".
  auto there = [](std::string c, std::string where) {
    return Expect{K::Ask, "run `" + c + "` in " + where + " (outside the mission folder)", std::nullopt};
  };
  std::vector<Case> cases = {
      {L, {}, "Bash", R"({"command":"ls"})", there("ls", "{root}/outside"), out},
      {L, {}, "Bash", R"({"command":"cat secret.txt"})", there("cat secret.txt", "{root}/outside"), out},
      {E, {}, "Bash", R"({"command":"git status"})", there("git status", "{root}/outside"), out},
      {E, {cmd("npm test")}, "Bash", R"({"command":"npm test"})", there("npm test", "{root}/outside"), out},
      {L, {}, "Bash", R"({"command":"ls"})", there("ls", "{root}/outside"), "{m}/link_out"},
      {L, {}, "Bash", R"({"command":"ls"})", there("ls", "{root}/m2"), "{m}/../m2"},
      {L, {}, "Read", R"({"file_path":"secret.txt"})",
       ask("read {root}/outside/secret.txt (outside the mission folder)", cmd("read:{root}/outside/secret.txt")), out},
      {L, {}, "Grep", R"({"pattern":"key"})",
       ask("read {root}/outside (outside the mission folder)", cmd("read:{root}/outside")), out},
      {E, {}, "Write", R"({"file_path":"x.txt"})", deny(outside_sentence("{root}/outside/x.txt")), out},
      {F, {}, "Bash", R"({"command":"cat data/token"})", deny(kData), "{root}"},
      {F, {}, "Bash", R"({"command":"ls"})", allow(), out},
      // A shell inside the folder: relative words from where it stands.
      {L, {}, "Bash", R"({"command":"cat main.c"})", allow(), "{m}/src"},
      {L, {}, "Bash", R"({"command":"cat secret.txt"})", allow(), "{m}/src"},  // names nothing there
      {L, {}, "Bash", R"({"command":"cat secret.txt"})",
       there("cat secret.txt", "{root}/outside"), "{m}/link_out"},
      {L, {}, "Read", R"({"file_path":"main.c"})", allow(), "{m}/src"},
      {L, {}, "Grep", R"({"pattern":"key"})", allow(), "{m}/src"},
      {E, {}, "Write", R"({"file_path":"new.c"})", allow(), "{m}/src"},
      {L, {}, "Write", R"({"file_path":"new.c"})", ask("write to src/new.c", Grant::write()), "{m}/src"},
      {L, {}, "Bash", R"({"command":"git status"})", allow(), "{m}"},
      {L, {}, "Bash", R"({"command":"pelk todo done 1 --proof ok"})", allow(), out},
  };
  run(cases);
}

}  // namespace
}  // namespace pelk
