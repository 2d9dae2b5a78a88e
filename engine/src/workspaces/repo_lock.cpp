#include "workspaces/repo_lock.h"

#include <map>
#include <memory>

#include "base/mutex.h"
#include "workspaces/git.h"

namespace pelk {
namespace fs = std::filesystem;

fs::path repo_key(const fs::path& folder) {
  fs::path f(plain_path(folder));
  auto dir = git_dir_of(f);
  fs::path common = dir ? common_dir_of(*dir) : f;
  std::error_code ec;
  fs::path real = fs::weakly_canonical(common, ec);
  return ec ? common.lexically_normal() : real;
}

namespace {

// The mutex of each repository seen so far. Entries stay: one per repository
// the engine has worked in (none is kept per member), and a mutex someone
// waits on must never move.
Mutex g_table_mutex;
std::map<fs::path, std::unique_ptr<std::recursive_mutex>> g_table GUARDED_BY(g_table_mutex);

std::recursive_mutex& mutex_of(const fs::path& key) {
  MutexLock hold(g_table_mutex);
  auto& slot = g_table[key];
  if (!slot) slot = std::make_unique<std::recursive_mutex>();
  return *slot;
}

}  // namespace

RepoLock::RepoLock(const fs::path& folder) : hold_(mutex_of(repo_key(folder))) {}

}  // namespace pelk
