// Judges a mixed set of 10,000 tool calls against a real folder with links
// and reports calls per second and the spread of one call's time.
//
//   build/bin/judge_bench [calls]
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/json.h"
#include "lanes/judge.h"

namespace fs = std::filesystem;
using namespace pelk;

namespace {

struct Call {
  Lane lane;
  const char* tool;
  Json input;
};

}  // namespace

int main(int argc, char** argv) {
  size_t total = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 10000;
  std::string tmpl = (fs::temp_directory_path() / "judge-bench-XXXXXX").string();
  if (!::mkdtemp(tmpl.data())) return 1;
  fs::path root = fs::canonical(tmpl);
  // A working folder a few levels deep, as a real mission's worktree is.
  fs::path m = root / "home/dev/projects/mission/.pelk/gunner";
  fs::path data = root / "home/dev/.pelk";
  fs::create_directories(m / "src/engine/lanes");
  fs::create_directories(m / ".git");
  fs::create_directories(root / "outside");
  fs::create_directories(data);
  for (fs::path f : {m / "src/engine/lanes/judge.cpp", m / "README.md", m / ".git/config",
                     root / "outside/secret.txt", data / "token"}) {
    std::ofstream(f) << "x\n";
  }
  fs::create_symlink(root / "outside/secret.txt", m / "link_secret");
  fs::create_symlink(root / "outside/new.txt", m / "dangling");
  fs::create_directory_symlink(m / "src/engine", m / "eng");

  std::string ms = m.string();
  std::vector<Call> calls = {
      {Lane::Edit, "Read", {{"file_path", ms + "/src/engine/lanes/judge.cpp"}}},
      {Lane::Edit, "Read", {{"file_path", "eng/lanes/judge.cpp"}}},
      {Lane::Look, "Read", {{"file_path", (root / "outside/secret.txt").string()}}},
      {Lane::Look, "Read", {{"file_path", ms + "/link_secret"}}},
      {Lane::Edit, "Grep", {{"pattern", "TODO"}, {"path", "src"}}},
      {Lane::Edit, "Glob", {{"pattern", "**/*.cpp"}}},
      {Lane::Edit, "Write", {{"file_path", ms + "/src/engine/lanes/new_file.cpp"}, {"content", "x"}}},
      {Lane::Look, "Write", {{"file_path", ms + "/src/a/b/c/new.txt"}, {"content", "x"}}},
      {Lane::Edit, "Edit", {{"file_path", ms + "/.git/config"}}},
      {Lane::Edit, "Write", {{"file_path", ms + "/dangling"}}},
      {Lane::Full, "MultiEdit", {{"file_path", ms + "/README.md"}, {"edits", Json::array()}}},
      {Lane::Edit, "Bash", {{"command", "git status && git diff --stat"}}},
      {Lane::Edit, "Bash", {{"command", "cargo test 2>&1 | tail -20"}}},
      {Lane::Look, "Bash", {{"command", "cat src/engine/lanes/judge.cpp README.md | wc -l"}}},
      {Lane::Edit, "Bash", {{"command", "grep -rn 'fn main' src eng"}}},
      {Lane::Look, "Bash", {{"command", "npm install lodash"}}},
      {Lane::Edit, "Bash", {{"command", "cat 'link_secret' src/x"}}},
      {Lane::Edit, "Bash", {{"command", "cat .claude/settings.json"}}},
      {Lane::Edit, "Bash", {{"command", "pelk todo done 3 --proof 'tests pass; 12 ok'"}}},
      {Lane::Full, "Bash", {{"command", "make -j8 && ./run.sh"}}},
      {Lane::Look, "WebFetch", {{"url", "https://docs.example.com/guide"}, {"prompt", "p"}}},
      {Lane::Edit, "TodoWrite", {{"todos", Json::array()}}},
      {Lane::Edit, "Task", {{"prompt", "look around"}}},
      {Lane::Look, "mcp__github__create_issue", {{"title", "x"}}},
  };
  std::vector<Grant> grants = {Grant::command("npm test"), Grant::command("web:docs.example.com"),
                               Grant::command("read:" + (root / "outside/secret.txt").string())};

  std::vector<double> us;
  us.reserve(total);
  size_t counts[3] = {0, 0, 0};
  auto start = std::chrono::steady_clock::now();
  for (size_t i = 0; i < total; ++i) {
    const Call& c = calls[i % calls.size()];
    // The vetting passes the hook's cwd, which is the working folder unless
    // the agent's shell moved.
    LaneContext ctx{m, data, grants, c.lane, false, m};
    auto t0 = std::chrono::steady_clock::now();
    Verdict v = judge_tool_call(ctx, c.tool, c.input);
    auto t1 = std::chrono::steady_clock::now();
    counts[static_cast<int>(v.kind)]++;
    us.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
  }
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::sort(us.begin(), us.end());
  auto pct = [&](double q) { return us[std::min(us.size() - 1, static_cast<size_t>(q * us.size()))]; };
  std::printf("judged %zu calls (%zu allow, %zu ask, %zu deny) in %.3f s: %.0f calls/s\n", total,
              counts[0], counts[1], counts[2], secs, total / secs);
  std::printf("one call: p50 %.1f us, p90 %.1f us, p99 %.1f us, max %.1f us\n", pct(0.50),
              pct(0.90), pct(0.99), us.back());

  // Calls that the checks for spellings of the data folder, option
  // clusters, wrapped interpreters, path keys, the shell's folder, options
  // that start programs, git reads and the repository's files look at;
  // timed one by one below, not part of the mix above.
  std::string rs = root.string();
  std::vector<Call> newer = {
      {Lane::Full, "Bash", {{"command", "cd src && make -j8 && ./run.sh --out=build/x"}}},
      {Lane::Full, "Bash", {{"command", "cat " + rs + "/home/dev/./.pelk/token"}}},
      {Lane::Full, "Bash", {{"command", "cd " + rs + "/home/dev && cat .pel?/token"}}},
      {Lane::Full, "Bash", {{"command", "rm -rf build/* && cp -r src/*.cpp out/"}}},
      {Lane::Edit, "Bash", {{"command", "grep -rnfpatterns.txt src"}}},
      {Lane::Edit, "Bash", {{"command", "command python3 -c 'print(1)'"}}},
      {Lane::Look, "Bash", {{"command", "ls -LR ."}}},
      {Lane::Edit, "NotebookEdit", {{"file_path", "src/a.ipynb"}, {"notebook_path", rs + "/outside/n.ipynb"}}},
      {Lane::Look, "Glob", {{"pattern", rs + "/outside/**"}}},
      {Lane::Look, "Bash", {{"command", "rg --hostname-bin=make --hyperlink-format=default x"}}},
      {Lane::Edit, "Bash", {{"command", "command git config core.fsmonitor ./run.sh"}}},
      {Lane::Full, "Bash", {{"command", "ls *.md src/*.cpp .git/c* *.txt"}}},
      {Lane::Look, "Bash", {{"command", "git log -p -3 -- src && git show HEAD:src/engine/lanes/judge.cpp"}}},
      {Lane::Edit, "Bash", {{"command", "cargo build --target-dir=build/x && rm -rf build/x"}}},
      {Lane::Edit, "Write", {{"file_path", ms + "/src/engine/lanes/new/HEAD.txt"}, {"content", "x"}}},
  };

  // The slowest kinds of call, one by one.
  // As many runs of each as the mix above gave it, the newer ones too.
  const size_t runs = total / calls.size();
  std::printf("per call kind (over %zu runs each; the last %zu are the newer checks' own):\n", runs,
              newer.size());
  calls.insert(calls.end(), newer.begin(), newer.end());
  for (const Call& c : calls) {
    std::vector<double> one;
    LaneContext ctx{m, data, grants, c.lane, false, m};
    for (size_t i = 0; i < runs; ++i) {
      auto t0 = std::chrono::steady_clock::now();
      (void)judge_tool_call(ctx, c.tool, c.input);
      one.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
    }
    std::sort(one.begin(), one.end());
    std::printf("  p50 %5.1f  p99 %6.1f us  %-5s %s %s\n", one[one.size() / 2],
                one[one.size() * 99 / 100],
                std::string(lane_stored_word(c.lane)).c_str(), c.tool,
                dump_json(c.input).substr(0, 70).c_str());
  }
  // The judge's time is mostly system calls (it canonicalises paths, and
  // caches nothing); what one costs here sets the scale of the numbers above.
  {
    constexpr int kRuns = 20000;
    struct stat st;
    auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < kRuns; ++i) (void)::getppid();
    auto t1 = std::chrono::steady_clock::now();
    for (int i = 0; i < kRuns; ++i) (void)::lstat(m.c_str(), &st);
    auto t2 = std::chrono::steady_clock::now();
    std::printf("this machine: getppid %.2f us, lstat of the working folder %.2f us\n",
                std::chrono::duration<double, std::micro>(t1 - t0).count() / kRuns,
                std::chrono::duration<double, std::micro>(t2 - t1).count() / kRuns);
  }
  std::error_code ec;
  fs::remove_all(root, ec);
  return 0;
}
