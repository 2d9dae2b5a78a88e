#include "workspaces/merge.h"

#include <array>

#include "base/text.h"
#include "workspaces/git.h"
#include "workspaces/worktree.h"

namespace pelk {
namespace fs = std::filesystem;

namespace {

// Top-level names that steer agents or git: a branch that touches them waits
// for the commander.
constexpr std::array<std::string_view, 19> kTopNames = {
    ".git",          ".pelk",          ".qwen",          ".codex",         ".husky",
    ".goose",        ".claude",        ".gemini",        ".vscode",        ".cursor",
    ".mcp.json",     ".githooks",      ".gitmodules",    "lefthook.yml",   ".lefthook.yml",
    "opencode.json", ".gitattributes", ".aider.conf.yml", ".pre-commit-config.yaml",
};
// Names that count at any depth.
constexpr std::array<std::string_view, 4> kAnyDepthNames = {".git", ".claude", ".gitmodules", ".gitattributes"};

template <size_t N>
bool one_of(const std::array<std::string_view, N>& names, std::string_view s) {
  for (auto n : names)
    if (n == s) return true;
  return false;
}

bool path_is_forbidden(std::string_view path) {
  std::string lower = ascii_lower(path);
  std::string_view p = lower;
  bool first = true;
  while (true) {
    size_t slash = p.find('/');
    std::string_view comp = p.substr(0, slash);
    if (first && one_of(kTopNames, comp)) return true;
    if (one_of(kAnyDepthNames, comp)) return true;
    first = false;
    if (slash == std::string_view::npos) return false;
    p.remove_prefix(slash + 1);
  }
}

std::vector<std::string_view> fields_of(std::string_view s) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\n' || s[i] == '\r')) ++i;
    size_t b = i;
    while (i < s.size() && !(s[i] == ' ' || s[i] == '\t' || s[i] == '\n' || s[i] == '\r')) ++i;
    if (i > b) out.push_back(s.substr(b, i - b));
  }
  return out;
}

// Whether the main checkout is in the middle of an operation of git's own,
// by the marker files in its git folder: the reason, or none.
std::optional<std::string> unfinished_operation(const fs::path& git_dir) {
  struct Marker {
    const char* file;
    const char* what;
  };
  static constexpr Marker kMarkers[] = {
      {"MERGE_HEAD", "a merge"},        {"rebase-merge", "a rebase"}, {"rebase-apply", "a rebase"},
      {"CHERRY_PICK_HEAD", "a cherry-pick"}, {"REVERT_HEAD", "a revert"},
  };
  for (const auto& m : kMarkers) {
    std::error_code ec;
    if (fs::exists(git_dir / m.file, ec)) return std::string("the main checkout is in the middle of ") + m.what;
  }
  return std::nullopt;
}

}  // namespace

std::vector<std::string> forbidden_changes(std::string_view listing) {
  std::vector<std::string_view> pieces;
  for (size_t i = 0; i <= listing.size();) {
    size_t nul = listing.find('\0', i);
    if (nul == std::string_view::npos) {
      pieces.push_back(listing.substr(i));
      break;
    }
    pieces.push_back(listing.substr(i, nul - i));
    i = nul + 1;
  }
  std::vector<std::string> problems;
  for (size_t k = 0; k + 1 < pieces.size(); k += 2) {
    std::string_view status = pieces[k], path = pieces[k + 1];
    if (status.empty() || path.empty()) break;
    while (!status.empty() && status.front() == ':') status.remove_prefix(1);
    auto f = fields_of(status);
    bool deletion = f.size() >= 5 && f[4] == "D";
    if (f.size() >= 2 && f[1].size() == 6 && !deletion) {
      if (f[1] == "120000") {
        problems.push_back(std::string(path) + " (a symlink)");
        continue;
      }
      if (f[1] == "160000") {
        problems.push_back(std::string(path) + " (a nested repository)");
        continue;
      }
    }
    if (path_is_forbidden(path)) problems.emplace_back(path);
  }
  return problems;
}

std::string done_message(int64_t todo_id, std::string_view title) {
  return "#" + std::to_string(todo_id) + " " + shorten(title, 72);
}

std::optional<std::string> sync_from_main(const fs::path& mission, std::string_view name) {
  GitCommand head_cmd = git_command(mission);
  head_cmd.arg({"rev-parse", "HEAD"});
  auto head = run_git(head_cmd);
  if (!head) return std::nullopt;

  auto dirty = is_dirty(worktree_git(mission, name));
  if (!dirty || *dirty)
    return "Your copy has work that isn't closed yet, so it didn't take the latest from the main checkout.";

  GitCommand ff = worktree_git(mission, name);
  ff.arg({"merge", "-q", "--ff-only"});
  ff.args.push_back(*head);
  if (run_git(ff)) return std::nullopt;

  // A merge commit; "--no-ff" and the verbatim message keep settings such as
  // merge.ff=only or commit.cleanup from changing what happens here.
  GitCommand merge = worktree_git(mission, name);
  merge.arg({"merge", "-q", "--no-edit", "--no-ff", "--cleanup=verbatim"});
  merge.args.push_back(*head);
  git_author_env(merge, "PELK", mission);
  auto merged = run_git(merge);
  if (merged) return std::nullopt;

  GitCommand abort = worktree_git(mission, name);
  abort.arg({"merge", "--abort"});
  (void)run_git(abort);
  return "Your copy couldn't take the latest from the main checkout (" + merged.error().text +
         "). Work from what you have and say so in your proof.";
}

Result<std::string> merge_branch(const fs::path& mission, std::string_view name, const std::string& message) {
  const std::string branch = branch_name(name);

  if (auto s = commit_leftover_work(mission, name, message); !s) return s.error();

  // One commit id for the whole check and merge: a commit that lands on the
  // branch meanwhile is neither counted, checked nor merged.
  auto git = [&](std::initializer_list<std::string_view> args) {
    GitCommand c = git_command(mission);
    c.arg(args);
    return c;
  };
  GitCommand resolve = git({"rev-parse", "--verify"});
  resolve.args.push_back("refs/heads/" + branch + "^{commit}");
  auto tip = run_git(resolve);
  if (!tip) return tip.error();

  GitCommand count = git({"rev-list", "--count"});
  count.args.push_back("HEAD.." + *tip);
  count.args.push_back("--");
  auto n = run_git(count);
  if (!n) return n.error();
  if (*n == "0") return std::string("No file changes to merge.");

  GitCommand base_cmd = git({"merge-base", "HEAD"});
  base_cmd.args.push_back(*tip);
  auto base = run_git(base_cmd);
  if (!base) return base.error();

  GitCommand diff = git({"diff-tree", "-r", "-z", "--no-renames", "--no-abbrev", "--ignore-submodules=none"});
  diff.args.push_back(*base);
  diff.args.push_back(*tip);
  diff.args.push_back("--");
  auto listing = run_git(diff);
  if (!listing) return listing.error();
  auto problems = forbidden_changes(*listing);
  if (!problems.empty()) {
    std::string list;
    for (size_t i = 0; i < problems.size() && i < 5; ++i) list += (i ? ", " : "") + problems[i];
    return Error("it changes " + list + " which the commander has to look at first");
  }

  // The commander's own work in the main checkout is never touched: a merge,
  // rebase or cherry-pick under way, or changes staged by hand, stop here.
  auto git_dir = run_git(git({"rev-parse", "--absolute-git-dir"}));
  if (!git_dir) return git_dir.error();
  if (auto busy = unfinished_operation(*git_dir)) return Error(*busy);
  auto staged = run_git(git({"diff", "--cached", "--name-only", "--ignore-submodules=none", "HEAD", "--"}));
  if (!staged) return staged.error();
  if (!staged->empty()) return Error("the main checkout has staged changes");

  auto target = run_git(git({"symbolic-ref", "-q", "--short", "HEAD"}));
  if (!target) return Error(kErrDetachedHead);

  GitCommand merge = git({"merge", "-q", "--no-ff", "--no-verify", "--cleanup=verbatim", "-m"});
  merge.args.push_back("Merge " + branch + ": " + message);
  merge.args.push_back(*tip);
  git_author_env(merge, name, mission);
  auto merged = run_git(merge);
  if (!merged) {
    // Only a merge this call left half done is undone; a merge that git
    // refused to start (local changes in the way) left nothing to abort.
    std::error_code ec;
    if (fs::exists(fs::path(*git_dir) / "MERGE_HEAD", ec)) (void)run_git(git({"merge", "--abort"}));
    return merged.error();
  }
  return "Merged into " + *target + ".";
}

}  // namespace pelk
