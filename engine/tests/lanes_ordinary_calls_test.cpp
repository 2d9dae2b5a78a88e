// The calls real agents make all day (reads, searches, builds, tests, git
// reads inside the folder), judged on the look and the edit lane in a small
// git repository. Their verdicts are what the squad's work depends on: a
// change here is a change the commander feels at every turn.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>

#include "lanes/judge.h"
#include "hub_fixture.h"

namespace pelk::testing {
namespace {

// 'A' allowed, 'Q' asked, 'D' denied.
struct Call {
  const char* tool;  // "Bash", or a read tool given `arg` as its path or pattern
  const char* arg;
  char look, edit;
};

// Relative paths are the agents' usual spelling; "{m}" is the folder itself.
const Call kCalls[] = {
    // Listing and reading files.
    {"Bash", "ls", 'A', 'A'},
    {"Bash", "ls -la", 'A', 'A'},
    {"Bash", "ls -la src", 'A', 'A'},
    {"Bash", "ls -R src", 'A', 'A'},
    {"Bash", "ls src/ tests/", 'A', 'A'},
    {"Bash", "ls -lh docs", 'A', 'A'},
    {"Bash", "pwd", 'A', 'A'},
    {"Bash", "cat README.md", 'A', 'A'},
    {"Bash", "cat package.json", 'A', 'A'},
    {"Bash", "cat Cargo.toml", 'A', 'A'},
    {"Bash", "cat src/main.rs", 'A', 'A'},
    {"Bash", "cat -n src/lib.rs", 'A', 'A'},
    {"Bash", "cat src/main.rs src/lib.rs", 'A', 'A'},
    {"Bash", "cat README.md 2>/dev/null", 'A', 'A'},
    {"Bash", "head -50 src/main.rs", 'A', 'A'},
    {"Bash", "head -n 20 README.md", 'A', 'A'},
    {"Bash", "tail -20 src/lib.rs", 'A', 'A'},
    {"Bash", "tail -n 100 build.log", 'A', 'A'},
    {"Bash", "wc -l src/main.rs", 'A', 'A'},
    {"Bash", "wc -l src/main.rs src/lib.rs tests/test_app.py", 'A', 'A'},
    {"Bash", "stat src/main.rs", 'Q', 'A'},
    {"Bash", "du -sh src", 'Q', 'A'},
    {"Bash", "du -sh .", 'Q', 'A'},
    {"Bash", "file src/main.rs", 'Q', 'Q'},
    {"Bash", "tree src", 'Q', 'Q'},
    {"Bash", "echo hello", 'A', 'A'},
    {"Bash", "echo 'done'", 'A', 'A'},
    {"Bash", "which cargo", 'A', 'A'},
    {"Bash", "which node python3", 'A', 'A'},
    // Searching.
    {"Bash", "grep -rn 'fn main' src", 'A', 'A'},
    {"Bash", "grep -rn TODO .", 'A', 'A'},
    {"Bash", "grep -rn \"TODO\" src tests", 'A', 'A'},
    {"Bash", "grep -ri 'error' src/", 'A', 'A'},
    {"Bash", "grep -l 'use std' src/*.rs", 'Q', 'Q'},
    {"Bash", "grep -c 'test' tests/test_app.py", 'A', 'A'},
    {"Bash", "grep -n 'version' package.json", 'A', 'A'},
    {"Bash", "grep -rn 'import' --include='*.py' .", 'A', 'A'},
    {"Bash", "grep -rn 'TODO' . --exclude-dir=node_modules", 'A', 'A'},
    {"Bash", "grep -rn 'fixme' -i src | head -20", 'A', 'A'},
    {"Bash", "grep -E 'fn [a-z_]+' src/lib.rs", 'A', 'A'},
    {"Bash", "rg 'fn main'", 'A', 'A'},
    {"Bash", "rg -n TODO src", 'A', 'A'},
    {"Bash", "rg --files", 'A', 'A'},
    {"Bash", "rg --files src", 'A', 'A'},
    {"Bash", "rg -l 'struct' src", 'A', 'A'},
    {"Bash", "rg -t rust 'impl'", 'A', 'A'},
    {"Bash", "rg -g '*.py' 'def '", 'A', 'A'},
    {"Bash", "rg -i 'error' -C 3 src", 'A', 'A'},
    {"Bash", "rg 'TODO' | wc -l", 'A', 'A'},
    {"Bash", "find . -name '*.rs'", 'A', 'A'},
    {"Bash", "find src -type f", 'A', 'A'},
    {"Bash", "find . -name '*.py' -not -path './node_modules/*'", 'A', 'A'},
    {"Bash", "find . -type f -name '*.json' | head -20", 'A', 'A'},
    {"Bash", "find . -maxdepth 2 -type d", 'A', 'A'},
    {"Bash", "find tests -name 'test_*.py'", 'A', 'A'},
    {"Bash", "find . -newer Cargo.toml -type f", 'A', 'A'},
    {"Bash", "find . -type f | wc -l", 'A', 'A'},
    {"Bash", "ls src | sort", 'Q', 'A'},
    {"Bash", "sort tests/data.txt", 'Q', 'A'},
    {"Bash", "cut -d, -f1 tests/data.txt", 'Q', 'A'},
    {"Bash", "cat tests/data.txt | tr a-z A-Z", 'Q', 'A'},
    // Builds and tests.
    {"Bash", "cargo build", 'Q', 'A'},
    {"Bash", "cargo build --release", 'Q', 'A'},
    {"Bash", "cargo test", 'Q', 'A'},
    {"Bash", "cargo test -- --nocapture", 'Q', 'A'},
    {"Bash", "cargo test parser::tests", 'Q', 'A'},
    {"Bash", "cargo check", 'Q', 'A'},
    {"Bash", "cargo check --all-targets", 'Q', 'A'},
    {"Bash", "cargo clippy", 'Q', 'A'},
    {"Bash", "cargo clippy -- -D warnings", 'Q', 'A'},
    {"Bash", "cargo build 2>&1 | tail -30", 'Q', 'A'},
    {"Bash", "cargo test 2>&1 | tail -50", 'Q', 'A'},
    {"Bash", "cargo --version", 'Q', 'A'},
    {"Bash", "cargo fmt --check", 'Q', 'Q'},
    {"Bash", "cargo run", 'Q', 'Q'},
    {"Bash", "npm test", 'Q', 'A'},
    {"Bash", "npm test -- --watch=false", 'Q', 'A'},
    {"Bash", "npm run build", 'Q', 'Q'},
    {"Bash", "npm run lint", 'Q', 'Q'},
    {"Bash", "npm install", 'Q', 'Q'},
    {"Bash", "npm ci", 'Q', 'Q'},
    {"Bash", "pnpm test", 'Q', 'A'},
    {"Bash", "yarn test", 'Q', 'A'},
    {"Bash", "bun test", 'Q', 'A'},
    {"Bash", "bun run test", 'Q', 'A'},
    {"Bash", "bun run build", 'Q', 'A'},
    {"Bash", "bun run lint", 'Q', 'A'},
    {"Bash", "bun run check", 'Q', 'A'},
    {"Bash", "bun --version", 'Q', 'A'},
    {"Bash", "node --version", 'Q', 'A'},
    {"Bash", "npx tsc --noEmit", 'Q', 'Q'},
    {"Bash", "pytest", 'Q', 'A'},
    {"Bash", "pytest -q", 'Q', 'A'},
    {"Bash", "pytest tests/test_app.py -v", 'Q', 'A'},
    {"Bash", "pytest -x tests", 'Q', 'A'},
    {"Bash", "pytest -k parse 2>&1 | tail -20", 'Q', 'A'},
    {"Bash", "python3 --version", 'Q', 'A'},
    {"Bash", "python3 -m pytest", 'Q', 'Q'},
    {"Bash", "go test ./...", 'Q', 'A'},
    {"Bash", "go test -run TestParse ./...", 'Q', 'A'},
    {"Bash", "go build ./...", 'Q', 'Q'},
    {"Bash", "go vet ./...", 'Q', 'Q'},
    {"Bash", "make", 'Q', 'Q'},
    {"Bash", "make test", 'Q', 'Q'},
    // git reads inside the folder.
    {"Bash", "git status", 'A', 'A'},
    {"Bash", "git status --short", 'A', 'A'},
    {"Bash", "git status -sb", 'A', 'A'},
    {"Bash", "git status --porcelain", 'A', 'A'},
    {"Bash", "git diff", 'A', 'A'},
    {"Bash", "git diff --stat", 'A', 'A'},
    {"Bash", "git diff --cached", 'A', 'A'},
    {"Bash", "git diff --staged", 'A', 'A'},
    {"Bash", "git diff HEAD", 'A', 'A'},
    {"Bash", "git diff HEAD~1", 'A', 'A'},
    {"Bash", "git diff main...HEAD", 'A', 'A'},
    {"Bash", "git diff src/main.rs", 'A', 'A'},
    {"Bash", "git diff --name-only", 'A', 'A'},
    {"Bash", "git diff -- src", 'A', 'A'},
    {"Bash", "git log", 'A', 'A'},
    {"Bash", "git log --oneline", 'A', 'A'},
    {"Bash", "git log --oneline -10", 'A', 'A'},
    {"Bash", "git log --oneline -n 5", 'A', 'A'},
    {"Bash", "git log -5 --stat", 'A', 'A'},
    {"Bash", "git log -p -3", 'A', 'A'},
    {"Bash", "git log -p src/main.rs", 'A', 'A'},
    {"Bash", "git log --oneline --graph --all", 'A', 'A'},
    {"Bash", "git log --format='%h %s' -20", 'A', 'A'},
    {"Bash", "git log --author=Ann --oneline", 'A', 'A'},
    {"Bash", "git log -1 --format=%H", 'A', 'A'},
    {"Bash", "git log --since='2 weeks ago' --oneline", 'A', 'A'},
    {"Bash", "git log main..HEAD --oneline", 'A', 'A'},
    {"Bash", "git log --follow -- src/lib.rs", 'A', 'A'},
    {"Bash", "git show", 'A', 'A'},
    {"Bash", "git show HEAD", 'A', 'A'},
    {"Bash", "git show --stat HEAD", 'A', 'A'},
    {"Bash", "git show HEAD~2 --name-only", 'A', 'A'},
    {"Bash", "git show HEAD:src/main.rs", 'A', 'A'},
    {"Bash", "git show HEAD:README.md | head -20", 'A', 'A'},
    {"Bash", "git branch", 'Q', 'A'},
    {"Bash", "git branch -a", 'Q', 'A'},
    {"Bash", "git branch --show-current", 'Q', 'A'},
    {"Bash", "git branch -vv", 'Q', 'A'},
    {"Bash", "git ls-files", 'A', 'A'},
    {"Bash", "git ls-files src", 'A', 'A'},
    {"Bash", "git ls-files | wc -l", 'A', 'A'},
    {"Bash", "git ls-files -m", 'A', 'A'},
    {"Bash", "git --version", 'Q', 'A'},
    {"Bash", "git status && git diff --stat", 'A', 'A'},
    {"Bash", "git log --oneline -5 && git status", 'A', 'A'},
    {"Bash", "git blame src/main.rs", 'Q', 'Q'},
    {"Bash", "git grep -n TODO", 'Q', 'Q'},
    {"Bash", "git rev-parse HEAD", 'Q', 'Q'},
    {"Bash", "git remote -v", 'Q', 'Q'},
    {"Bash", "git stash list", 'Q', 'Q'},
    {"Bash", "git tag", 'Q', 'Q'},
    {"Bash", "git add -A", 'Q', 'Q'},
    {"Bash", "git commit -m 'Fix the parser'", 'Q', 'Q'},
    // Small chains agents write.
    {"Bash", "ls && cat README.md", 'A', 'A'},
    {"Bash", "cat package.json | grep version", 'A', 'A'},
    {"Bash", "ls -la; pwd", 'A', 'A'},
    {"Bash", "find . -name '*.rs' | xargs wc -l", 'Q', 'Q'},
    {"Bash", "echo $?", 'A', 'A'},
    {"Bash", "cd src && ls", 'Q', 'Q'},
    {"Bash", "mkdir -p build", 'Q', 'Q'},
    {"Bash", "rm -rf build", 'Q', 'Q'},
    {"Bash", "touch notes.txt", 'Q', 'Q'},
    {"Bash", "cp src/main.rs /tmp/main.rs", 'Q', 'Q'},
    {"Bash", "cat /etc/os-release", 'Q', 'Q'},
    {"Bash", "cat ../other/README.md", 'Q', 'Q'},
    {"Bash", "python3 script.py", 'Q', 'Q'},
    {"Bash", "node index.js", 'Q', 'Q'},
    {"Bash", "curl -s https://example.com", 'Q', 'Q'},
    {"Bash", "pelk todo list", 'A', 'A'},
    {"Bash", "pelk crew", 'A', 'A'},
    // Read tools.
    {"Read", "README.md", 'A', 'A'},
    {"Read", "src/main.rs", 'A', 'A'},
    {"Read", "src/lib.rs", 'A', 'A'},
    {"Read", "Cargo.toml", 'A', 'A'},
    {"Read", "package.json", 'A', 'A'},
    {"Read", "tests/test_app.py", 'A', 'A'},
    {"Read", "docs/guide.md", 'A', 'A'},
    {"Read", "{m}/src/main.rs", 'A', 'A'},
    {"Read", "src/missing.rs", 'A', 'A'},
    {"Read", ".gitignore", 'A', 'A'},
    {"Read", ".git/HEAD", 'A', 'A'},
    {"Read", "/etc/hostname", 'Q', 'Q'},
    {"LS", "src", 'A', 'A'},
    {"LS", "{m}", 'A', 'A'},
    {"Grep", "src", 'A', 'A'},
    {"Grep", "{m}", 'A', 'A'},
    {"Grep", "tests", 'A', 'A'},
    {"Glob", "**/*.rs", 'A', 'A'},
    {"Glob", "src/**/*.rs", 'A', 'A'},
    {"Glob", "*.json", 'A', 'A'},
    {"Glob", "tests/**/test_*.py", 'A', 'A'},
    {"Glob", "{src,tests}/*", 'A', 'A'},
    {"Glob", "/etc/*", 'Q', 'Q'},
    {"NotebookRead", "docs/analysis.ipynb", 'A', 'A'},
    {"Write", "src/new.rs", 'Q', 'A'},
    {"Edit", "src/main.rs", 'Q', 'A'},
    {"Edit", "README.md", 'Q', 'A'},
    {"MultiEdit", "src/lib.rs", 'Q', 'A'},
    {"Write", "tests/test_new.py", 'Q', 'A'},
    {"Write", "docs/guide.md", 'Q', 'A'},
    {"TodoWrite", "", 'A', 'A'},
    {"Task", "", 'A', 'A'},
};

// A repository like those agents work in: a Rust crate with a Python test
// folder, committed once.
class OrdinaryCalls : public ::testing::Test {
 protected:
  // Builds the folder m with src, tests and docs, plus a sibling folder data that sits beside m
  // rather than inside it. It then commits everything once, so the repository has a HEAD and the
  // git reads in the table run against a real history, not an empty repository.
  void SetUp() override {
    m = dir.path / "m";
    data = dir.path / "data";
    // create_directories also makes each missing parent, so "m/src" creates m itself and the order
    // of this list does not matter.
    for (const char* d : {"m/src", "m/tests", "m/docs", "data"}) fs::create_directories(dir.path / d);
    // Only these files exist; paths the table also uses, such as src/missing.rs, src/new.rs,
    // tests/test_new.py and docs/analysis.ipynb, are never created, so their rows are judged
    // against paths that are absent from disk.
    for (const char* f : {"m/README.md", "m/Cargo.toml", "m/package.json", "m/src/main.rs", "m/src/lib.rs",
                          "m/tests/test_app.py", "m/tests/data.txt", "m/docs/guide.md", "m/.gitignore",
                          "m/build.log"}) {
      // The temporary ofstream is flushed and closed at the end of this statement, so each file
      // exists with one line before git add runs.
      std::ofstream(dir.path / f) << "x\n";
    }
    // -C points every git step at m without changing the test process's working directory, and the
    // single quotes keep a temp path that holds spaces as one shell argument.
    std::string git = "git -C '" + m.string() + "' ";
    // The identity is passed with -c so the commit succeeds on machines with no git user
    // configured. The steps are joined with &&, so any failing step makes the shell status
    // nonzero, and ASSERT_EQ then stops SetUp before the test body runs against a half-built
    // repository.
    ASSERT_EQ(std::system((git + "init -q && " + git + "add -A && " + git +
                           "-c user.name=t -c user.email=t@t commit -qm one")
                              .c_str()),
              0);
  }

  // Turns a table row into the JSON input an agent would send for that tool and asks
  // judge_tool_call for the verdict in the given lane, using the folder and data paths that SetUp
  // built.
  Verdict judge(Lane lane, const Call& c) {
    // Apart from the lane, both lanes get the same context, so any difference between a row's look
    // and edit verdicts comes from the lane alone.
    LaneContext ctx{m, data, {}, lane};
    std::string arg = c.arg;
    // Replaces every "{m}" with the absolute folder path and rescans until none remain; for
    // example "{m}/src/main.rs" becomes the temp path followed by "/m/src/main.rs".
    for (size_t at; (at = arg.find("{m}")) != std::string::npos;) arg.replace(at, 3, m.string());
    std::string tool = c.tool;
    Json input = Json::object();
    if (tool == "Bash") input["command"] = arg;
    else if (tool == "Glob") input["pattern"] = arg;
    else if (tool == "Grep" || tool == "LS") input["path"] = arg;
    else if (!arg.empty()) input["file_path"] = arg;
    // Relative paths as an agent in the folder writes them.
    if (input.contains("file_path") && arg[0] != '/') input["file_path"] = (m / arg).string();
    return judge_tool_call(ctx, tool, input);
  }

  // dir is declared before m and data, and SetUp derives both of them from dir.path.
  TempDir dir;
  fs::path m, data;
};

// Maps a verdict kind onto the table's letters; any kind other than Allow or Ask becomes 'D'. No
// row in kCalls currently expects 'D'.
char letter(Verdict::Kind k) { return k == Verdict::Kind::Allow ? 'A' : k == Verdict::Kind::Ask ? 'Q' : 'D'; }

// Checks each row in both lanes. EXPECT_EQ rather than ASSERT_EQ lets one run report every changed
// verdict instead of stopping at the first, and each failure message names the lane, tool and
// argument and carries the judge's own text.
TEST_F(OrdinaryCalls, KeepTheirVerdicts) {
  // Index 0 counts the look lane and index 1 the edit lane; denied verdicts fall into neither
  // count, so denials equal the row count minus allowed and asked.
  int asked[2] = {0, 0}, allowed[2] = {0, 0};
  for (const Call& c : kCalls) {
    // Lane 0 is Look and lane 1 is Edit, matching the order of the look and edit letters in each
    // row.
    for (int i = 0; i < 2; ++i) {
      Lane lane = i == 0 ? Lane::Look : Lane::Edit;
      Verdict v = judge(lane, c);
      char want = i == 0 ? c.look : c.edit;
      EXPECT_EQ(letter(v.kind), want) << (i == 0 ? "look " : "edit ") << c.tool << " " << c.arg << ": " << v.text;
      // Each comparison yields a bool that adds 0 or 1, so one row raises at most one of the two
      // counters for each lane.
      asked[i] += v.kind == Verdict::Kind::Ask;
      allowed[i] += v.kind == Verdict::Kind::Allow;
    }
  }
  // Prints the totals even when some expectations failed; std::size gives a size_t, hence %zu.
  // With every row allowed in the edit lane except the asked ones, a new asked row there shows up
  // as one fewer allowed and one more asked.
  std::printf("%zu calls; look lane: %d allowed, %d asked; edit lane: %d allowed, %d asked\n",
              std::size(kCalls), allowed[0], asked[0], allowed[1], asked[1]);
}

}  // namespace
}  // namespace pelk::testing
