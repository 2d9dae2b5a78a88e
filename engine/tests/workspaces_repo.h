// Test helpers for the workspaces tests: temporary folders, real git
// repositories, and a git configuration that ignores the machine's own.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "base/process.h"
#include "base/random.h"

namespace pelk::testing_repo {
namespace fs = std::filesystem;

/// A fresh folder under the system's temporary folder, removed afterwards.
struct TempDir {
  fs::path path;
  TempDir() {
    path = fs::temp_directory_path() / ("pelk-ws-" + random_token());
    fs::create_directories(path);
    path = fs::canonical(path);
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

/// Points HOME and the global git configuration of this test process at an
/// empty temporary file, once, so the machine's settings never count.
inline const fs::path& isolated_home() {
  static TempDir* home = [] {
    auto* d = new TempDir();
    fs::path cfg = d->path / "gitconfig";
    std::ofstream(cfg) << "";
    setenv("HOME", d->path.c_str(), 1);
    setenv("GIT_CONFIG_GLOBAL", cfg.c_str(), 1);
    setenv("GIT_CONFIG_NOSYSTEM", "1", 1);
    unsetenv("GIT_DIR");
    unsetenv("GIT_WORK_TREE");
    unsetenv("GIT_COMMON_DIR");
    return d;
  }();
  return home->path;
}

/// The global git configuration file of the test process.
inline fs::path global_config() { return isolated_home() / "gitconfig"; }

inline void write_file(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary | std::ios::trunc) << text;
}

inline std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

/// Runs the real git in `dir` as the test's own user, to its end.
inline Result<RunOutput> run_tester_git(const fs::path& dir, const std::vector<std::string>& args) {
  isolated_home();
  SpawnOptions o;
  o.argv = {"git", "-C", dir.string(), "-c", "user.name=Tester", "-c", "user.email=tester@example.com",
            "-c", "init.defaultBranch=main"};
  o.argv.insert(o.argv.end(), args.begin(), args.end());
  o.pipe_stdout = o.pipe_stderr = true;
  return run_process(o);
}

/// Runs the real git in `dir` as the test's own user; fails the test on error.
inline std::string git(const fs::path& dir, std::vector<std::string> args) {
  auto r = run_tester_git(dir, args);
  EXPECT_TRUE(r.ok());
  if (!r.ok()) return {};
  std::string all;
  for (auto& a : args) all += a + " ";
  EXPECT_EQ(r->status.code, 0) << "git " << all << ": " << r->err;
  std::string out = r->out;
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

/// Runs git as `git` does but lets it fail (a merge that stops on a conflict):
/// its exit code.
inline int git_code(const fs::path& dir, const std::vector<std::string>& args) {
  auto r = run_tester_git(dir, args);
  EXPECT_TRUE(r.ok());
  return r.ok() ? r->status.code : -1;
}

/// The folder a test keeps the merge journals of the mission `dir` in.
inline fs::path journals_beside(const fs::path& dir) { return dir.parent_path() / "journals"; }

/// A repository on branch "main" with one commit of README.
inline void make_repo(const fs::path& dir) {
  fs::create_directories(dir);
  git(dir, {"init", "-q"});
  write_file(dir / "README", "hello\n");
  git(dir, {"add", "-A"});
  git(dir, {"commit", "-q", "-m", "first"});
}

/// Adds or changes a file and commits it.
inline void commit_file(const fs::path& dir, const std::string& name, const std::string& text,
                        const std::string& message = "change") {
  write_file(dir / name, text);
  git(dir, {"add", "-A"});
  git(dir, {"commit", "-q", "-m", message});
}

}  // namespace pelk::testing_repo
