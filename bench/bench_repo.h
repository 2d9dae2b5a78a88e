// Real git repositories for the benchmarks: git runs that report their
// failures, and a repository of many small files. Header-only.
#pragma once

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/process.h"

namespace pelk::bench {

namespace fs = std::filesystem;

/// Runs git in `dir` with a fixed author; false (and git's error on
/// standard error) when it fails.
inline bool git(const fs::path& dir, std::vector<std::string> args) {
  SpawnOptions o;
  o.argv = {"git", "-C", dir.string(), "-c", "user.name=Bench", "-c", "user.email=bench@example.com"};
  o.argv.insert(o.argv.end(), args.begin(), args.end());
  o.pipe_stdout = o.pipe_stderr = true;
  auto r = run_process(o);
  if (!r || r->status.code != 0) {
    std::fprintf(stderr, "git %s failed: %s\n", args[0].c_str(), r ? r->err.c_str() : r.error().text.c_str());
    return false;
  }
  return true;
}

/// Writes `text` to `p`, making its folders.
inline void write(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::trunc) << text;
}

/// A repository on "main" with `files` files in folders of 100.
inline bool make_repo(const fs::path& dir, size_t files) {
  fs::create_directories(dir);
  if (!git(dir, {"init", "-q", "-b", "main"})) return false;
  for (size_t i = 0; i < files; ++i)
    write(dir / ("src" + std::to_string(i / 100)) / ("f" + std::to_string(i) + ".txt"),
          "line " + std::to_string(i) + "\n");
  return git(dir, {"add", "-A"}) && git(dir, {"commit", "-q", "-m", "first"});
}

}  // namespace pelk::bench
