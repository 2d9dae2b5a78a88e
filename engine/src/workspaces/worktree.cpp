#include "workspaces/worktree.h"

#include <algorithm>
#include <fstream>
#include <sstream>
#include <system_error>

#include "base/mutex.h"
#include "base/random.h"
#include "base/text.h"
#include "lanes/lane.h"
#include "workspaces/engine_folders.h"
#include "workspaces/git_cut.h"
#include "workspaces/paths.h"
#include "workspaces/repo_lock.h"
#include "workspaces/tree_gits.h"
#include "workspaces/worktree_state.h"

namespace pelk {
namespace fs = std::filesystem;

namespace {

// The repository's common git folder of a main checkout.
fs::path mission_common_dir(const fs::path& mission) {
  fs::path m(plain_path(mission));
  auto dir = git_dir_of(m);
  return common_dir_of(dir ? *dir : m / ".git");
}

}  // namespace

std::string branch_slug(std::string_view name) {
  std::string s;
  for (char c : name) {
    if (c >= 'A' && c <= 'Z')
      s += static_cast<char>(c - 'A' + 'a');
    else if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))
      s += c;
    else if (c == ' ' || c == '-' || c == '_')
      s += '-';
  }
  size_t b = s.find_first_not_of('-');
  if (b == std::string::npos) {
    std::string out = "agent-";
    hex_bytes(reinterpret_cast<const uint8_t*>(name.data()), std::min<size_t>(name.size(), 8), out);
    return out;
  }
  size_t e = s.find_last_not_of('-');
  return s.substr(b, e - b + 1);
}

std::string branch_name(std::string_view name) { return "pelk/" + branch_slug(name); }

fs::path worktree_path(const fs::path& mission, std::string_view name) {
  return fs::path(plain_path(mission)) / ".pelk" / "worktrees" / branch_slug(name);
}

WorktreeDirs worktree_admin_dir(const fs::path& mission, std::string_view name) {
  fs::path common = mission_common_dir(mission);
  fs::path admins = common / "worktrees";
  // git adds a number to the folder's name when another worktree of the
  // repository already has that name; the worktree's own ".git" file says
  // which one it got. Only a folder of this repository's worktrees counts.
  if (auto own = git_dir_of(worktree_path(mission, name))) {
    std::error_code ec;
    fs::path got = fs::canonical(*own, ec);
    fs::path expected = fs::canonical(admins, ec);
    if (!ec && got.parent_path() == expected) return {admins / got.filename(), common};
  }
  return {admins / branch_slug(name), common};
}

GitCommand worktree_git(const fs::path& mission, std::string_view name) {
  fs::path w = worktree_path(mission, name);
  GitCommand c = git_command(w);
  c.set_env("GIT_DIR", plain_path(worktree_admin_dir(mission, name).admin));
  c.set_env("GIT_WORK_TREE", plain_path(w));
  return c;
}

namespace {

// One writer of an exclude file at a time: worktrees made side by side each
// add their lines, and one must not write over the other's.
Mutex g_exclude_mutex;

}  // namespace

Status add_exclude(const fs::path& folder, const std::vector<std::string>& lines) {
  if (lines.empty()) return {};
  GitCommand c = git_command(folder);
  c.arg({"rev-parse", "--git-common-dir"});
  auto dir = run_git(c);
  if (!dir) return dir.error();
  fs::path common(*dir);
  if (common.is_relative()) common = fs::path(plain_path(folder)) / common;
  fs::path file = common / "info" / "exclude";

  MutexLock hold(g_exclude_mutex);
  std::string old;
  {
    std::ifstream in(file, std::ios::binary);
    if (in) {
      std::ostringstream ss;
      ss << in.rdbuf();
      old = ss.str();
    }
  }
  std::vector<std::string_view> have;
  for (size_t i = 0; i <= old.size();) {
    size_t nl = old.find('\n', i);
    if (nl == std::string::npos) nl = old.size();
    have.push_back(trim(std::string_view(old).substr(i, nl - i)));
    i = nl + 1;
  }
  std::vector<std::string> missing;
  for (const auto& l : lines) {
    bool found = false;
    for (auto h : have) found = found || h == l;
    if (!found) missing.push_back(l);
  }
  if (missing.empty()) return {};

  std::error_code ec;
  fs::create_directories(file.parent_path(), ec);
  if (ec) return Error(ec.message());
  std::string text = old;
  if (!text.empty() && text.back() != '\n') text += '\n';
  for (const auto& l : missing) text += l + "\n";
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  if (!out) return Error(std::error_code(errno, std::generic_category()).message());
  out << text;
  out.close();
  if (!out) return Error("couldn't write " + file.string());
  return {};
}

bool dir_inside(const fs::path& root, const fs::path& path) {
  std::error_code ec;
  auto st = fs::symlink_status(path, ec);
  if (ec || st.type() != fs::file_type::directory) return false;
  fs::path r = fs::canonical(root, ec);
  if (ec) return false;
  fs::path p = fs::canonical(path, ec);
  if (ec) return false;
  return path_within(r, p);
}

namespace {

// Makes the member's worktree, the folder being free (or an empty folder).
// It writes only the new worktree, its record and its own branch (besides a
// line or two of the exclude file), so it runs beside other creations and
// merges of the repository. REQUIRES: the member's TreeLock held.
Status add_worktree(const fs::path& mission, std::string_view name) {
  fs::path w = worktree_path(mission, name);
  if (auto s = add_exclude(mission, {"/.pelk/"}); !s) return s;

  std::string branch = branch_name(name);
  GitCommand probe = git_command(mission);
  probe.args.push_back("rev-parse");
  probe.arg({"--verify", "-q"});
  probe.args.push_back("refs/heads/" + branch);
  bool exists = run_git(probe).ok();

  // A worktree whose folder was deleted leaves a record behind that would make
  // git refuse both the folder and the branch; the member's own are cleared
  // first. "git worktree prune" is not run: it would drop the record of a
  // worktree another thread is just starting to make.
  if (auto s = drop_stale_records(mission, name, branch); !s) return s;

  // The checkout is the long part of a member's start (seconds on a large
  // repository, several at once in a burst of starts): a merge into the main
  // checkout made meanwhile goes first for the CPU and the disk.
  GitCommand add = git_command(mission);
  add.background = true;
  add.arg({"worktree", "add", "-q"});
  if (exists) {
    add.args.push_back("--");
    add.args.push_back(plain_path(w));
    add.args.push_back(branch);
  } else {
    add.args.push_back("-b");
    add.args.push_back(branch);
    add.args.push_back("--");
    add.args.push_back(plain_path(w));
    add.args.push_back("HEAD");
  }
  if (auto r = run_git(add); !r) return r.error();

  std::vector<std::string> linked;
  for (const auto& n : kLinkedFolders) {
    fs::path source = mission / n, target = w / n;
    std::error_code ec;
    if (!dir_inside(mission, source)) continue;
    if (fs::symlink_status(target, ec).type() != fs::file_type::not_found) continue;
    fs::create_directory_symlink(source, target, ec);
    if (!ec) linked.push_back("/" + n);
  }
  return add_exclude(mission, linked);
}

// Puts whatever isn't a whole tree out of the member's folder: a tree whose
// making was cut off goes to be deleted, any other broken tree is kept aside.
// Gives the sentence for when the tree has been made again, or none.
// REQUIRES: the member's TreeLock held.
Result<std::optional<std::string>> clear_the_way(const fs::path& mission, std::string_view name,
                                                 const TreeCheck& check) {
  const std::string who(name), branch = branch_name(name);
  if (check.state == TreeState::foreign) return std::optional<std::string>();
  if (making_was_cut_off(mission, name)) {
    if (auto s = set_aside(mission, name, removing_place(mission, name)); !s) return s.error();
    return std::optional<std::string>(who + "'s own copy was cut off while it was being made, so it was made again " +
                                      "from branch " + branch + ".");
  }
  if (check.state != TreeState::broken) return std::optional<std::string>();
  fs::path kept = broken_place(mission, name);
  if (auto s = set_aside(mission, name, kept); !s) return s.error();
  return std::optional<std::string>(who + "'s own copy was broken (" + check.reason +
                                    "), so it was made again from branch " + branch + ". The old folder is kept at " +
                                    kept.string() + ".");
}

// Why a tree is not whole, as a clause.
std::string why_not_whole(const TreeCheck& check) {
  switch (check.state) {
    case TreeState::none: return "there is none";
    case TreeState::unfinished: return "its making was cut off";
    case TreeState::foreign: return "its .git is a repository of its own";
    default: return check.reason;
  }
}

}  // namespace

Result<fs::path> ensure_worktree(const fs::path& mission, std::string_view name, std::string* note) {
  if (auto why = unsound_engine_folder(mission)) return Error(*why);
  fs::path w = worktree_path(mission, name);
  if (check_worktree(mission, name).state == TreeState::whole) return w;
  std::optional<std::string> remade;
  {
    TreeLock hold(w);
    // Another thread may have made it while this one waited.
    TreeCheck check = check_worktree(mission, name);
    if (check.state == TreeState::whole) return w;
    CreationSlot slot;
    auto cleared = clear_the_way(mission, name, check);
    if (!cleared) return cleared.error();
    if (auto s = add_worktree(mission, name); !s) return s.error();
    remade = std::move(*cleared);
  }
  clear_removed(mission);
  if (remade && note) *note = std::move(*remade);
  return w;
}

Status commit_leftover_work(const fs::path& mission, std::string_view name, const std::string& message) {
  TreeCheck check = check_worktree(mission, name);
  if (check.state != TreeState::whole)
    return Error(std::string(name) + "'s own copy isn't whole (" + why_not_whole(check) +
                 "), so nothing in it was committed");
  // A kill of an earlier engine in the middle of a commit here left git's
  // lock files, which would fail this one.
  clear_left_tree_locks(mission, name);
  TreeGitNote note(mission, name);
  GitCommand status = worktree_git(mission, name);
  note.watch(status);
  auto dirty = is_dirty(status);
  if (!dirty) return dirty.error();
  if (*dirty) {
    GitCommand add = worktree_git(mission, name);
    note.watch(add);
    add.arg({"add", "-A"});
    // Two members' test runs would otherwise each commit their own caches.
    all_but_byproducts(add);
    if (auto r = run_git(add); !r) return r.error();
    GitCommand commit = worktree_git(mission, name);
    note.watch(commit);
    commit.arg({"commit", "-q", "--no-verify", "--cleanup=verbatim", "-m"});
    commit.args.push_back(message);
    git_author_env(commit, name, mission);
    if (auto r = run_git(commit); !r) return r.error();
  }
  return {};
}

Result<KeptWork> work_removal_would_lose(const fs::path& mission, std::string_view name) {
  fs::path w = worktree_path(mission, name);
  KeptWork kept;
  GitCommand list = worktree_git(mission, name);
  // An empty folder (the engine makes ".pelk" and ".git" for the sandbox) holds nothing to lose.
  list.arg({"ls-files", "-z", "--others", "--ignored", "--exclude-standard", "--directory", "--no-empty-directory"});
  auto listing = run_git(list);
  if (!listing) return listing.error();
  std::vector<fs::path> ignored_dirs;
  for (size_t i = 0; i < listing->size();) {
    size_t nul = listing->find('\0', i);
    if (nul == std::string::npos) nul = listing->size();
    std::string entry = listing->substr(i, nul - i);
    i = nul + 1;
    if (entry.empty()) continue;
    std::string bare = entry.back() == '/' ? entry.substr(0, entry.size() - 1) : entry;
    std::error_code ec;
    bool engine_link = std::find(kLinkedFolders.begin(), kLinkedFolders.end(), bare) != kLinkedFolders.end() &&
                       fs::symlink_status(w / bare, ec).type() == fs::file_type::symlink;
    if (engine_link) continue;
    if (entry.back() == '/') ignored_dirs.push_back(w / bare);
    kept.ignored.push_back(entry);
  }

  // git lists a nested repository as one untracked (or ignored) folder and a
  // tracked one as a bare commit id; only the folder itself knows it is one.
  std::error_code ec;
  fs::recursive_directory_iterator it(w, fs::directory_options::skip_permission_denied, ec), end;
  if (ec) return Error(ec.message());
  for (; it != end; it.increment(ec)) {
    if (ec) return Error(ec.message());
    const fs::path& p = it->path();
    if (it->symlink_status(ec).type() != fs::file_type::directory) continue;
    if (std::find(ignored_dirs.begin(), ignored_dirs.end(), p) != ignored_dirs.end() ||
        (it.depth() == 0 && p.filename() == ".git")) {
      it.disable_recursion_pending();
      continue;
    }
    if (fs::symlink_status(p / ".git", ec).type() != fs::file_type::not_found) {
      kept.nested.push_back(p.lexically_relative(w).generic_string());
      it.disable_recursion_pending();
    }
  }
  std::sort(kept.nested.begin(), kept.nested.end());
  return kept;
}

Result<KeptWork> retire_worktree(const fs::path& mission, std::string_view name) {
  fs::path w = worktree_path(mission, name);
  std::error_code ec;
  if (!fs::exists(w, ec)) {
    clear_removed(mission);
    return KeptWork{};
  }
  if (auto why = unsound_engine_folder(mission)) return Error(*why);
  TreeLock tree(w);
  // A tree whose making was cut off holds nothing of the member's: it goes
  // with nothing committed.
  const bool members_tree =
      !making_was_cut_off(mission, name) && check_worktree(mission, name).state != TreeState::none;
  // Removing the folder would delete what git holds nowhere else (a nested
  // repository's history, ignored files); such a tree stays on disk.
  KeptWork kept;
  if (members_tree) {
    auto found = work_removal_would_lose(mission, name);
    if (!found) return found.error();
    kept = std::move(*found);
  }
  {
    RepoLock hold(mission);
    if (!hold.held()) return engine_stopping();
    // Run to their end once begun: a commit cut half way leaves its lock file.
    FinishGitSteps finish;
    // Leftover work is committed on the branch first, whether the tree then
    // goes or stays; when that cannot be done (a tree that isn't whole among
    // it) the tree stays, so nothing is lost and nothing missing is recorded
    // as deleted.
    if (members_tree) {
      if (auto s = commit_leftover_work(mission, name, "Unfinished work from " + std::string(name)); !s)
        return s.error();
    }
    if (!kept.empty()) return kept;
    // Renamed away before it is deleted: from here on nothing is left at the
    // member's folder, however far the deletion gets.
    if (auto s = set_aside(mission, name, removing_place(mission, name)); !s) return s.error();
  }
  clear_removed(mission);
  return KeptWork{};
}

namespace {

// "a thing (x)" or "things (x, y)", at most five names.
std::string counted(const std::vector<std::string>& names, const char* one, const char* many) {
  std::string out = std::string(names.size() == 1 ? one : many) + " (";
  for (size_t i = 0; i < names.size() && i < 5; ++i) out += (i ? ", " : "") + names[i];
  if (names.size() > 5) out += " and " + std::to_string(names.size() - 5) + " more";
  return out + ")";
}

}  // namespace

std::string kept_folder_text(std::string_view name, const fs::path& folder, const KeptWork& kept) {
  std::string holds;
  if (!kept.nested.empty()) holds = counted(kept.nested, "a nested repository", "nested repositories");
  if (!kept.ignored.empty())
    holds += (holds.empty() ? "" : " and ") + counted(kept.ignored, "an ignored file", "ignored files");
  return "Kept " + std::string(name) + "'s folder " + folder.string() + ": it holds " + holds +
         " that removing it would lose.";
}

bool worktree_allowed(const CrewMember& member, const std::optional<std::string>& worktrees_setting) {
  if (is_squad_leader(member) || member.lane == lane_stored_word(Lane::Look)) return false;
  return !(worktrees_setting && *worktrees_setting == "off");
}

bool wants_worktree_with(const CrewMember& member, const std::optional<std::string>& worktrees_setting,
                         const fs::path& mission) {
  return worktree_allowed(member, worktrees_setting) && has_commit(mission);
}

Checkout checkout_with(bool wanted, const CrewMember& member, const Island& mission) {
  Checkout c = mission;
  if (wanted && check_worktree(mission.path, member.name).state == TreeState::whole)
    c.path = worktree_path(mission.path, member.name).string();
  return c;
}

Checkout checkout_from(const CrewMember& member, const std::optional<std::string>& worktrees_setting,
                       const Island& mission) {
  return checkout_with(worktree_allowed(member, worktrees_setting), member, mission);
}

}  // namespace pelk
