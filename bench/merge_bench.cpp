// Times merge_branch on a real repository: each round a member changes one
// file in its worktree and the done todo's work is committed, checked and
// merged into the main checkout. Beside it, in the same run: the same on a
// second repository whose main checkout and worktree each have a squad of
// writers (three trees of three sleeping processes each, started as sandboxed
// members are), which every git run holds still and lets go; and the same
// work done by hand with plain git (commit in a worktree, then
// `git merge --no-ff`).
//
//   build/bin/merge_bench [files] [rounds]
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/process.h"
#include "base/process_tree.h"
#include "bench_repo.h"
#include "workspaces/merge.h"
#include "workspaces/tree_writers.h"
#include "workspaces/worktree.h"

namespace fs = std::filesystem;
using namespace pelk;
using namespace pelk::bench;

namespace {

struct Spread {
  std::vector<double> ms;
  double median() {
    std::sort(ms.begin(), ms.end());
    return ms.empty() ? 0 : ms[ms.size() / 2];
  }
  double worst() { return ms.empty() ? 0 : *std::max_element(ms.begin(), ms.end()); }
};

double since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

}  // namespace

int main(int argc, char** argv) {
  size_t files = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 2000;
  int rounds = argc > 2 ? std::atoi(argv[2]) : 20;
  std::string tmpl = (fs::temp_directory_path() / "merge-bench-XXXXXX").string();
  if (!::mkdtemp(tmpl.data())) return 1;
  fs::path root = fs::canonical(tmpl);
  fs::path cfg = root / "gitconfig";
  write(cfg, "");
  setenv("GIT_CONFIG_GLOBAL", cfg.c_str(), 1);
  setenv("GIT_CONFIG_NOSYSTEM", "1", 1);

  fs::path engine_repo = root / "engine", held_repo = root / "held", plain_repo = root / "plain";
  if (!make_repo(engine_repo, files) || !make_repo(held_repo, files) || !make_repo(plain_repo, files)) return 1;
  auto wt = ensure_worktree(engine_repo, "Ann");
  if (!wt) return std::fprintf(stderr, "worktree: %s\n", wt.error().text.c_str()), 1;
  auto held_wt = ensure_worktree(held_repo, "Ann");
  if (!held_wt) return std::fprintf(stderr, "worktree: %s\n", held_wt.error().text.c_str()), 1;
  std::vector<pid_t> writers;
  for (const fs::path& tree : {held_repo, *held_wt})
    for (int i = 0; i < 3; ++i) {
      SpawnOptions o;
      o.argv = {"sh", "-c", "sleep 3600 & sleep 3600 & wait"};
      o.subreaper = true;
      auto child = start_tree_writer(tree, [&] { return spawn_process(o); });
      if (!child) return std::fprintf(stderr, "writer: %s\n", child.error().text.c_str()), 1;
      writers.push_back(child->pid);
    }
  fs::path plain_wt = root / "plain-wt";
  if (!git(plain_repo, {"worktree", "add", "-q", "-b", "ann", plain_wt.string()})) return 1;

  Spread engine, held, plain;
  for (int r = 0; r < rounds; ++r) {
    std::string name = "src" + std::to_string(r % 10) + "/f" + std::to_string(r) + ".txt";
    std::string text = "changed in round " + std::to_string(r) + "\n";

    write(*wt / name, text);
    auto t0 = std::chrono::steady_clock::now();
    auto merged = merge_branch(root / "journals", engine_repo, "Ann", done_message(r + 1, "Round"));
    engine.ms.push_back(since(t0));
    if (!merged.merged() || merged.sentence != "Merged into main.")
      return std::fprintf(stderr, "round %d: %s\n", r, merged.sentence.c_str()), 1;

    write(*held_wt / name, text);
    t0 = std::chrono::steady_clock::now();
    merged = merge_branch(root / "journals", held_repo, "Ann", done_message(r + 1, "Round"));
    held.ms.push_back(since(t0));
    if (!merged.merged() || merged.sentence != "Merged into main.")
      return std::fprintf(stderr, "round %d (held): %s\n", r, merged.sentence.c_str()), 1;

    write(plain_wt / name, text);
    t0 = std::chrono::steady_clock::now();
    if (!git(plain_wt, {"add", "-A"}) || !git(plain_wt, {"commit", "-q", "-m", "round"}) ||
        !git(plain_repo, {"merge", "-q", "--no-ff", "-m", "merge", "ann"}))
      return 1;
    plain.ms.push_back(since(t0));
  }
  std::printf("repository of %zu files, %d rounds\n", files, rounds);
  std::printf("merge_branch:        median %7.2f ms, worst %7.2f ms\n", engine.median(), engine.worst());
  std::printf("with 18 writers held: median %6.2f ms, worst %7.2f ms\n", held.median(), held.worst());
  std::printf("plain git (ref):     median %7.2f ms, worst %7.2f ms\n", plain.median(), plain.worst());
  for (pid_t w : writers) kill_tree(w, true);
  for (pid_t w : writers) (void)wait_process(w);
  std::error_code ec;
  fs::remove_all(root, ec);
  return 0;
}
