/*
 * Classifies a member's worktree folder by reading its ".git" file and the files in git's
 * administrative folder, without running git. It also finds git's administrative records whose
 * "gitdir" names that folder. Trees are moved aside and their records deleted so the branch can
 * take a new worktree, and renamed trees in the removing folder are deleted later. A process-wide
 * claimed set, guarded by its mutex, keeps two threads of the engine from deleting the same
 * waiting folder at once.
 */
#include "workspaces/worktree_state.h"

#include <mutex>
#include <set>
#include <system_error>
#include <vector>

#include "base/mutex.h"
#include "base/random.h"
#include "base/text.h"
#include "base/text_file.h"
#include "workspaces/engine_folders.h"
#include "workspaces/git.h"
#include "workspaces/repo_lock.h"
#include "workspaces/worktree.h"

namespace pelk {
namespace fs = std::filesystem;

namespace {

// The reason git writes into "locked" while it makes a worktree.
constexpr std::string_view kMakingMark = "initializing";

// True only when "locked" exists and its trimmed text is exactly the making mark; a lock with any
// other reason, or none, gives false.
bool marked_as_being_made(const fs::path& admin) {
  auto text = read_text_file(admin / "locked");
  return text && trim(*text) == kMakingMark;
}

// weakly_canonical resolves the part of the path that exists, so paths still compare when their
// tail is gone; on error the lexical normal form is used instead.
fs::path same_form(const fs::path& p) {
  std::error_code ec;
  fs::path c = fs::weakly_canonical(p, ec);
  return ec ? p.lexically_normal() : c;
}

// Folders of removed trees that a thread of this engine is deleting now.
Mutex g_claimed_mutex;
std::set<fs::path> g_claimed GUARDED_BY(g_claimed_mutex);

// With take it reports whether `p` was free and is now held; without take it reports whether `p`
// was held and is now released.
bool claim(const fs::path& p, bool take) {
  MutexLock hold(g_claimed_mutex);
  if (!take) return g_claimed.erase(p) > 0;
  return g_claimed.insert(p).second;
}

// git's administrative folders whose worktree is the member's folder.
std::vector<fs::path> worktree_records(const fs::path& mission, std::string_view name) {
  // git's "gitdir" file names the worktree's ".git" path, so that path, in the same form as each
  // target, is what a record must match.
  const fs::path own = same_form(worktree_path(mission, name) / ".git");
  const fs::path admins = worktree_admin_dir(mission, name).common / "worktrees";
  std::vector<fs::path> out;
  std::error_code ec;
  for (fs::directory_iterator it(admins, ec), end; !ec && it != end; it.increment(ec)) {
    auto gitdir = read_text_file(it->path() / "gitdir");
    if (!gitdir) continue;
    fs::path target(std::string(trim(*gitdir)));
    // A relative gitdir is read against the administrative folder that holds it.
    if (target.is_relative()) target = it->path() / target;
    if (same_form(target) == own) out.push_back(it->path());
  }
  return out;
}

}  // namespace

TreeCheck check_worktree(const fs::path& mission, std::string_view name) {
  fs::path w = worktree_path(mission, name);
  std::error_code ec;
  auto st = fs::status(w, ec);
  if (!fs::exists(st)) return {};
  if (!fs::is_directory(st)) return {TreeState::broken, "it isn't a folder"};
  auto dot = fs::status(w / ".git", ec);
  if (fs::is_directory(dot)) return {TreeState::foreign, {}};
  if (!fs::exists(dot)) {
    bool empty = fs::is_empty(w, ec);
    // An empty folder counts as none only when reading it succeeded; an unreadable folder counts
    // as broken.
    if (!ec && empty) return {};
    return {TreeState::broken, "it has no .git file"};
  }
  auto admin = git_dir_of(w);
  if (!admin || !fs::is_directory(*admin, ec)) return {TreeState::broken, "git no longer knows it"};
  // The mark is checked before index and HEAD: a tree cut off while being made has no index and
  // would otherwise count as broken.
  if (marked_as_being_made(*admin)) return {TreeState::unfinished, {}};
  if (!fs::is_regular_file(*admin / "index", ec) || !fs::is_regular_file(*admin / "HEAD", ec))
    return {TreeState::broken, "git's list of its files is gone"};
  return {TreeState::whole, {}};
}

bool making_was_cut_off(const fs::path& mission, std::string_view name) {
  // The records are looked at too, since the folder may be empty or gone while git's record still
  // holds the mark.
  if (check_worktree(mission, name).state == TreeState::unfinished) return true;
  for (const auto& r : worktree_records(mission, name))
    if (marked_as_being_made(r)) return true;
  return false;
}

fs::path removing_dir(const fs::path& mission) { return fs::path(plain_path(mission)) / ".pelk" / "removing"; }

fs::path removing_place(const fs::path& mission, std::string_view name) {
  // The random suffix lets two removals of the same member wait side by side without colliding.
  return removing_dir(mission) / (branch_slug(name) + "-" + random_token().substr(0, 12));
}

fs::path broken_place(const fs::path& mission, std::string_view name) {
  fs::path dir = fs::path(plain_path(mission)) / ".pelk" / "broken";
  const std::string slug = branch_slug(name);
  std::error_code ec;
  // With "gem" and "gem-2" already taken, this gives "gem-3"; symlink_status makes a dangling link
  // count as taken.
  for (int n = 1;; ++n) {
    fs::path p = dir / (n == 1 ? slug : slug + "-" + std::to_string(n));
    if (fs::symlink_status(p, ec).type() == fs::file_type::not_found) return p;
  }
}

Status set_aside(const fs::path& mission, std::string_view name, const fs::path& to) {
  fs::path w = worktree_path(mission, name);
  // The records are found through the folder's path, so before it moves.
  auto records = worktree_records(mission, name);
  std::error_code ec;
  // symlink_status makes a link at the member's folder be moved itself, not followed; with nothing
  // there only the records are dropped.
  if (fs::symlink_status(w, ec).type() != fs::file_type::not_found) {
    fs::create_directories(to.parent_path(), ec);
    if (ec) return Error("couldn't move " + w.string() + " aside: " + ec.message());
    fs::rename(w, to, ec);
    if (ec) return Error("couldn't move " + w.string() + " aside: " + ec.message());
  }
  for (const auto& r : records) {
    fs::remove_all(r, ec);
    if (ec) return Error("couldn't drop git's record " + r.string() + ": " + ec.message());
  }
  return {};
}

Status drop_stale_records(const fs::path& mission, std::string_view name, const std::string& branch) {
  // Every record naming the member's folder is dropped, along with records of other folders that
  // hold the branch.
  std::vector<fs::path> stale = worktree_records(mission, name);
  const std::string holds = "ref: refs/heads/" + branch;
  const fs::path admins = worktree_admin_dir(mission, name).common / "worktrees";
  std::error_code ec;
  for (fs::directory_iterator it(admins, ec), end; !ec && it != end; it.increment(ec)) {
    auto head = read_text_file(it->path() / "HEAD");
    auto gitdir = read_text_file(it->path() / "gitdir");
    if (!head || trim(*head) != holds || !gitdir) continue;
    fs::path target(std::string(trim(*gitdir)));
    if (target.is_relative()) target = it->path() / target;
    std::error_code te;
    // A record's gitdir names <worktree>/.git, so its parent is the worktree folder; the record is
    // stale only when that folder is gone.
    if (fs::symlink_status(target.parent_path(), te).type() == fs::file_type::not_found) stale.push_back(it->path());
  }
  for (const auto& r : stale) {
    std::error_code le;
    // A "locked" file with any reason keeps the record, including one git is still making.
    if (fs::symlink_status(r / "locked", le).type() != fs::file_type::not_found) continue;
    fs::remove_all(r, ec);
    // The first failure stops here; records after it are left.
    if (ec) return Error("couldn't drop git's record " + r.string() + ": " + ec.message());
  }
  return {};
}

void clear_removed(const fs::path& mission) {
  if (unsound_engine_folder(mission)) return;
  fs::path dir = removing_dir(mission);
  std::vector<fs::path> waiting;
  std::error_code ec;
  // Nothing waits (the usual case): no folder to drop, so no wait for the
  // lock behind a merge of this repository.
  if (fs::symlink_status(dir, ec).type() == fs::file_type::not_found) return;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) waiting.push_back(it->path());
  for (const auto& p : waiting) {
    // A folder another thread claimed is skipped; a claim is released after the attempt, whether
    // or not the deletion worked.
    if (!claim(p, true)) continue;
    std::error_code rc;
    fs::remove_all(p, rc);  // what can't be deleted now is tried again next time
    claim(p, false);
  }
  // Under the lock: a removal that is about to rename a tree in here has
  // made the folder and must find it.
  RepoLock hold(mission);
  // When the lock isn't held the empty folder simply stays for a later call.
  if (hold.held()) fs::remove(dir, ec);  // only when empty
}

}  // namespace pelk
