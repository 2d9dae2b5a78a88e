#include "workspaces/worktree.h"

#include <algorithm>
#include <fstream>
#include <sstream>
#include <system_error>

#include "base/random.h"
#include "base/text.h"
#include "workspaces/paths.h"

namespace pelk {
namespace fs = std::filesystem;

namespace {

bool dot_git_is_file(const fs::path& w) {
  std::error_code ec;
  return fs::is_regular_file(w / ".git", ec);
}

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

Status add_exclude(const fs::path& folder, const std::vector<std::string>& lines) {
  GitCommand c = git_command(folder);
  c.arg({"rev-parse", "--git-common-dir"});
  auto dir = run_git(c);
  if (!dir) return dir.error();
  fs::path common(*dir);
  if (common.is_relative()) common = fs::path(plain_path(folder)) / common;
  fs::path file = common / "info" / "exclude";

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

bool worktree_exists(const fs::path& mission, std::string_view name) {
  return dot_git_is_file(worktree_path(mission, name));
}

Result<fs::path> ensure_worktree(const fs::path& mission, std::string_view name) {
  fs::path w = worktree_path(mission, name);
  if (dot_git_is_file(w)) return w;
  if (auto s = add_exclude(mission, {"/.pelk/"}); !s) return s.error();

  std::string branch = branch_name(name);
  GitCommand probe = git_command(mission);
  probe.args.push_back("rev-parse");
  probe.arg({"--verify", "-q"});
  probe.args.push_back("refs/heads/" + branch);
  bool exists = run_git(probe).ok();

  // A worktree whose folder was deleted leaves a record behind that would make
  // git refuse both the folder and the branch; clear such records first.
  GitCommand prune = git_command(mission);
  prune.arg({"worktree", "prune"});
  (void)run_git(prune);

  GitCommand add = git_command(mission);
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
  if (auto s = add_exclude(mission, linked); !s) return s.error();
  return w;
}

Status commit_leftover_work(const fs::path& mission, std::string_view name, const std::string& message) {
  auto dirty = is_dirty(worktree_git(mission, name));
  if (!dirty) return dirty.error();
  if (*dirty) {
    GitCommand add = worktree_git(mission, name);
    add.arg({"add", "-A"});
    if (auto r = run_git(add); !r) return r.error();
    GitCommand commit = worktree_git(mission, name);
    commit.arg({"commit", "-q", "--no-verify", "--cleanup=verbatim", "-m"});
    commit.args.push_back(message);
    git_author_env(commit, name, mission);
    if (auto r = run_git(commit); !r) return r.error();
  }
  return {};
}

Status retire_worktree(const fs::path& mission, std::string_view name) {
  fs::path w = worktree_path(mission, name);
  std::error_code ec;
  if (!fs::exists(w, ec)) return {};
  // Leftover work is committed on the branch before the tree goes; when that
  // cannot be done the tree stays, so nothing is lost.
  if (auto s = commit_leftover_work(mission, name, "Unfinished work from " + std::string(name)); !s) return s;
  GitCommand remove = git_command(mission);
  remove.arg({"worktree", "remove", "--force", "--"});
  remove.args.push_back(plain_path(w));
  if (auto r = run_git(remove); !r) return r.error();
  return {};
}

bool worktree_allowed(const CrewMember& member, const std::optional<std::string>& worktrees_setting) {
  if (member.role == "Captain" || member.lane == "READ") return false;
  return !(worktrees_setting && *worktrees_setting == "off");
}

bool wants_worktree_with(const CrewMember& member, const std::optional<std::string>& worktrees_setting,
                         const fs::path& mission) {
  return worktree_allowed(member, worktrees_setting) && has_commit(mission);
}

Checkout checkout_with(bool wanted, const CrewMember& member, const Island& mission) {
  Checkout c = mission;
  if (wanted) {
    fs::path w = worktree_path(mission.path, member.name);
    if (dot_git_is_file(w)) c.path = w.string();
  }
  return c;
}

Checkout checkout_from(const CrewMember& member, const std::optional<std::string>& worktrees_setting,
                       const Island& mission) {
  return checkout_with(worktree_allowed(member, worktrees_setting), member, mission);
}

}  // namespace pelk
