#include "workspaces/merge.h"

#include <chrono>
#include <thread>

#include "base/text.h"
#include "workspaces/git.h"
#include "workspaces/git_cut.h"
#include "workspaces/merge_undo.h"
#include "workspaces/protected_names.h"
#include "workspaces/repo_lock.h"
#include "workspaces/tree_gits.h"
#include "workspaces/tree_writers.h"
#include "workspaces/worktree.h"

namespace pelk {
namespace fs = std::filesystem;

namespace {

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

// The (status, path) pairs of a "diff-tree -r -z" listing, in order; the
// walk ends at the first pair with a missing or empty piece.
std::vector<std::pair<std::string_view, std::string_view>> listing_entries(std::string_view listing) {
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
  std::vector<std::pair<std::string_view, std::string_view>> out;
  for (size_t k = 0; k + 1 < pieces.size(); k += 2) {
    if (pieces[k].empty() || pieces[k + 1].empty()) break;
    out.emplace_back(pieces[k], pieces[k + 1]);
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

// git's lock files that make a merge fail part way when a git left them
// behind: the index, HEAD, ORIG_HEAD and the main checkout's branch. A lock
// that goes within a second (a git running there right now) is waited for.
// Gives the refusal naming the first that stays, or none.
std::optional<std::string> lock_in_the_way(const fs::path& git_dir, const fs::path& common, const std::string& target) {
  const auto locks = merge_lock_files(git_dir, common, "refs/heads/" + target);
  for (int wait = 0;; ++wait) {
    std::optional<fs::path> held;
    for (const auto& l : locks) {
      std::error_code ec;
      if (fs::symlink_status(l, ec).type() != fs::file_type::not_found) {
        held = l.lexically_normal();
        break;
      }
    }
    if (!held) return std::nullopt;
    if (wait == 10)
      return "the main checkout is locked: " + held->string() +
             " is there, left by a git that is still running or was stopped; remove it once no git runs there";
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

// The plain sentence for a merge that git gave up on, from git's error text.
std::string merge_failure(const std::string& text, const std::string& target) {
  if (size_t c = text.find("CONFLICT"); c != std::string::npos) {
    std::string_view clash = std::string_view(text).substr(c);
    if (size_t end = clash.find(" Automatic merge failed"); end != std::string_view::npos) clash = clash.substr(0, end);
    return "it clashes with " + target + " (" + without_full_stop(clash) + ")";
  }
  if (text.find("No space left on device") != std::string::npos || text.find("Out of diskspace") != std::string::npos)
    return "the disk of the main checkout is full";
  if (size_t u = text.find("Unable to create '"); u != std::string::npos) {
    std::string_view lock = std::string_view(text).substr(u + 18);
    if (size_t e = lock.find("': File exists"); e != std::string_view::npos)
      return "another git held the lock file " + std::string(lock.substr(0, e)) +
             " while it merged; try again once no git runs there";
  }
  if (size_t w = text.find("would be overwritten by merge:"); w != std::string::npos) {
    std::string_view names = std::string_view(text).substr(w + 30);
    for (std::string_view stop : {" Please", " Aborting"})
      if (size_t e = names.find(stop); e != std::string_view::npos) names = names.substr(0, e);
    std::string list;
    for (auto f : fields_of(names)) list += (list.empty() ? "" : ", ") + std::string(f);
    if (text.find("untracked working tree files") != std::string::npos)
      return "files in the main checkout that git doesn't track stand where it puts its own (" + list + ")";
    return "files it changes have changes of the commander's own in the main checkout (" + list + ")";
  }
  return "git couldn't merge it (" + without_full_stop(text) + ")";
}

// The NUL-ended pieces of a "-z" listing.
std::vector<std::string_view> nul_pieces(std::string_view listing) {
  std::vector<std::string_view> out;
  while (!listing.empty()) {
    size_t nul = listing.find('\0');
    out.push_back(listing.substr(0, nul));
    if (nul == std::string_view::npos) break;
    listing.remove_prefix(nul + 1);
  }
  return out;
}

}  // namespace

Result<MergeResult> merge_result(const fs::path& mission, const std::string& head, const std::string& tip) {
  GitCommand c = git_command(mission);
  c.arg({"merge-tree", "--write-tree", "-z", "--name-only"});
  c.args.push_back(head);
  c.args.push_back(tip);
  // 1: the merge clashes (the tree then holds the clash's markers).
  c.exit_1_ok = true;
  auto out = run_git(c);
  if (!out) return out.error();
  auto pieces = nul_pieces(*out);
  if (pieces.empty() || pieces[0].empty()) return Error("git didn't give the merge's result");
  MergeResult r;
  r.tree = std::string(pieces[0]);
  // The clashing paths, a blank, then the messages: a count, that many
  // paths, a kind and the message.
  size_t i = 1;
  bool clashes = false;
  for (; i < pieces.size() && !pieces[i].empty(); ++i) clashes = true;
  if (!clashes) return r;
  std::string first;
  for (++i; i < pieces.size();) {
    size_t n = 0;
    for (char ch : pieces[i]) n = n * 10 + static_cast<size_t>(ch - '0');
    i += 1 + n;
    if (i + 1 >= pieces.size()) break;
    std::string_view kind = pieces[i], message = pieces[i + 1];
    i += 2;
    if (kind.rfind("CONFLICT", 0) == 0) {
      first = std::string(trim(message));
      break;
    }
  }
  r.clash = first.empty() ? std::string("CONFLICT") : first;
  return r;
}

Result<std::vector<MergedPath>> merged_paths(const fs::path& mission, const std::string& head,
                                             const std::string& tree) {
  GitCommand c = git_command(mission);
  c.arg({"diff-tree", "-r", "-z", "--no-renames", "--no-abbrev", "--ignore-submodules=none"});
  c.args.push_back(head);
  c.args.push_back(tree);
  c.args.push_back("--");
  auto listing = run_git(c);
  if (!listing) return listing.error();
  std::vector<MergedPath> out;
  for (auto [status, path] : listing_entries(*listing)) {
    while (!status.empty() && status.front() == ':') status.remove_prefix(1);
    auto f = fields_of(status);
    if (f.size() < 5) continue;
    // A nested repository's commit: git writes nothing of it but a folder.
    if (f[1] == "160000" || (f[4] == "D" && f[0] == "160000")) continue;
    out.push_back({std::string(path), f[4] == "D" ? std::string(kMergeRemoves) : std::string(f[3])});
  }
  return out;
}

std::vector<std::string> forbidden_changes(std::string_view listing) {
  std::vector<std::string> problems;
  for (auto [status, path] : listing_entries(listing)) {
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
    if (touches_protected_name(path)) problems.emplace_back(path);
  }
  return problems;
}

std::string done_message(int64_t todo_id, std::string_view title) {
  return "#" + std::to_string(todo_id) + " " + shorten(title, 72);
}

std::optional<std::string> sync_from_main(const fs::path& mission, std::string_view name) {
  // The close of an earlier todo commits in this tree: the two never overlap
  // (git's index lock would fail the one that comes second).
  TreeLock tree(worktree_path(mission, name));
  // A merge in the member's tree cut half way would leave it neither old nor new.
  FinishGitSteps finish;
  // The member is held still while its tree takes main's work.
  auto held = hold_tree(worktree_path(mission, name));
  if (!held)
    return "Your copy didn't take the latest from the main checkout (" + held.error().text +
           "). Work from what you have and say so in your proof.";
  GitCommand head_cmd = git_command(mission);
  head_cmd.arg({"rev-parse", "HEAD"});
  auto head = run_git(head_cmd);
  if (!head) return std::nullopt;

  clear_left_tree_locks(mission, name);
  TreeGitNote note(mission, name);
  GitCommand status = worktree_git(mission, name);
  note.watch(status);
  auto dirty = is_dirty(status);
  if (!dirty || *dirty)
    return "Your copy has work that isn't closed yet, so it didn't take the latest from the main checkout.";

  GitCommand ff = worktree_git(mission, name);
  note.watch(ff);
  ff.arg({"merge", "-q", "--ff-only"});
  ff.args.push_back(*head);
  if (run_git(ff)) return std::nullopt;

  // A merge commit; "--no-ff" and the verbatim message keep settings such as
  // merge.ff=only or commit.cleanup from changing what happens here.
  GitCommand merge = worktree_git(mission, name);
  note.watch(merge);
  merge.arg({"merge", "-q", "--no-edit", "--no-ff", "--cleanup=verbatim"});
  merge.args.push_back(*head);
  git_author_env(merge, "PELK", mission);
  auto merged = run_git(merge);
  if (merged) return std::nullopt;

  GitCommand abort = worktree_git(mission, name);
  note.watch(abort);
  abort.arg({"merge", "--abort"});
  (void)run_git(abort);
  return "Your copy couldn't take the latest from the main checkout (" + merged.error().text +
         "). Work from what you have and say so in your proof.";
}

namespace {

// The merge's steps; an error is a refusal, or engine_stopping() for a git
// run refused or cut by the engine's stop.
Result<std::string> merge_steps(const fs::path& journals, const fs::path& mission, std::string_view name,
                                const std::string& message) {
  const std::string branch = branch_name(name);
  if (!git_dir_of(fs::path(plain_path(mission))))
    return Error("the mission folder " + plain_path(mission) + " isn't a git repository any more");

  // Everything from the member's last commit to the cleanup after a failed
  // merge happens while no other git step of this repository runs: two
  // merges into one main checkout never overlap. A stop gives up the wait;
  // once the lock is held, the steps run to their end (see git_cut.h). The
  // member's tree is held first, as its removal holds it: a job's sync from
  // the main checkout running there ends before the member's last commit.
  TreeLock tree(worktree_path(mission, name));
  RepoLock lock(mission);
  if (!lock.held()) return engine_stopping();
  FinishGitSteps finish;
  // Whoever can write the main checkout or the member's tree is held still
  // from here on: the put-back, the commit, the journal's copies and the
  // merge each find what the one before left, with no folder turned into a
  // link in between.
  auto held_main = hold_tree(mission);
  if (!held_main) return held_main.error();
  auto held_copy = hold_tree(worktree_path(mission, name));
  if (!held_copy) return held_copy.error();
  if (auto left = put_back_earlier(journals, fs::path(plain_path(mission))); !left)
    return Error("a merge into the main checkout that was cut off earlier couldn't be put back yet (" +
                 without_full_stop(left.error().text) + ")");

  if (auto s = commit_leftover_work(mission, name, message); !s) return s.error();

  // One commit id for the whole check and merge: a commit that lands on the
  // branch meanwhile is neither counted, checked nor merged.
  auto git = [&](std::initializer_list<std::string_view> args) {
    GitCommand c = git_command(mission);
    c.arg(args);
    return c;
  };
  // The git folders and both commits in one git run; when a commit is
  // missing, which one says why.
  GitCommand resolve = git({"rev-parse", "--absolute-git-dir", "--git-common-dir", "HEAD^{commit}"});
  resolve.args.push_back("refs/heads/" + branch + "^{commit}");
  auto resolved = run_git(resolve);
  if (!resolved) {
    GitCommand tip_only = git({"rev-parse", "-q", "--verify"});
    tip_only.args.push_back("refs/heads/" + branch + "^{commit}");
    if (!run_git(tip_only)) return Error("the branch " + branch + " isn't there");
    return Error("the main checkout has no commit");
  }
  std::vector<std::string> lines;
  for (std::string_view rest = *resolved; lines.size() < 4;) {
    size_t nl = rest.find('\n');
    lines.emplace_back(trim(rest.substr(0, nl)));
    if (nl == std::string_view::npos) break;
    rest.remove_prefix(nl + 1);
  }
  if (lines.size() < 4 || lines[2].empty() || lines[3].empty())
    return Error("git didn't name the commits to merge");
  const fs::path git_dir{lines[0]};
  fs::path common{lines[1]};
  if (common.is_relative()) common = fs::path(plain_path(mission)) / common;
  const std::string head = lines[2], tip = lines[3];

  GitCommand count = git({"rev-list", "--count"});
  count.args.push_back(head + ".." + tip);
  count.args.push_back("--");
  auto n = run_git(count);
  if (!n) return n.error();
  if (*n == "0") {
    // This very merge, made by a run the engine's stop or kill cut off
    // before it could say so: its commit is among the last on the branch.
    GitCommand recent = git({"log", "--first-parent", "-n", "20", "--format=%s", "HEAD", "--"});
    auto subjects = run_git(recent);
    const std::string ours = "Merge " + branch + ": " + message;
    auto target = run_git(git({"symbolic-ref", "-q", "--short", "HEAD"}));
    if (subjects && target && ("\n" + *subjects + "\n").find("\n" + ours + "\n") != std::string::npos)
      return "Merged into " + *target + ".";
    return std::string("No file changes to merge.");
  }

  GitCommand base_cmd = git({"merge-base"});
  base_cmd.args.push_back(head);
  base_cmd.args.push_back(tip);
  auto base = run_git(base_cmd);
  if (!base || base->empty()) {
    if (!base && !base.error().text.empty()) return base.error();
    return Error("the branch " + branch + " has no history in common with the main checkout");
  }

  GitCommand diff = git({"diff-tree", "-r", "-z", "--no-renames", "--no-abbrev", "--ignore-submodules=none"});
  diff.args.push_back(*base);
  diff.args.push_back(tip);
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
  if (auto busy = unfinished_operation(git_dir)) return Error(*busy);
  auto staged = run_git(git({"diff", "--cached", "--name-only", "--ignore-submodules=none", "HEAD", "--"}));
  if (!staged) return staged.error();
  if (!staged->empty()) return Error("the main checkout has staged changes");

  auto target = run_git(git({"symbolic-ref", "-q", "--short", "HEAD"}));
  if (!target) return Error(kErrDetachedHead);
  if (auto locked = lock_in_the_way(git_dir, common, *target)) return Error(*locked);

  // What the merge makes, worked out before anything is written: a clash
  // is refused with the main checkout untouched, and the journal keeps
  // exactly what the merge writes, the files git moves into a folder the
  // branch renamed among it.
  auto result = merge_result(mission, head, tip);
  if (!result) return result.error();
  if (result->clash) {
    // git names the sides by what it was given: the commits here.
    std::string clash = without_full_stop(*result->clash);
    for (auto [id, name] : {std::pair<const std::string&, const std::string&>{head, *target}, {tip, branch}})
      for (size_t at; (at = clash.find(id)) != std::string::npos;) clash.replace(at, id.size(), name);
    return Error("it clashes with " + *target + " (" + clash + ")");
  }
  auto paths = merged_paths(mission, head, result->tree);
  if (!paths) return paths.error();
  GitCommand merge = git({"merge", "-q", "--no-ff", "--no-verify", "--cleanup=verbatim", "-m"});
  merge.args.push_back("Merge " + branch + ": " + message);
  merge.args.push_back(tip);
  git_author_env(merge, name, mission);
  MergeInto into{fs::path(plain_path(mission)), git_dir, common, head, "refs/heads/" + *target, tip};
  auto before = note_checkout(journals, std::move(into), *paths);
  if (!before) return before.error();

  // A kill of the engine alone leaves this git to finish the merge; the
  // journal names it, so that nothing is put back while it runs.
  merge.started = [&](pid_t pid) { note_git(*before, pid); };
  auto merged = run_git(merge);
  if (!merged) {
    auto left = put_back(*before, PutBackWhen::right_after);
    if (is_engine_stopping(merged.error())) return merged.error();
    std::string why = merge_failure(merged.error().text, *target);
    if (!left)
      why += ", and the main checkout couldn't be put back as it was (" + without_full_stop(left.error().text) + ")";
    return Error(why);
  }
  drop_journal(*before);
  return "Merged into " + *target + ".";
}

}  // namespace

MergeOutcome merge_branch(const fs::path& journals, const fs::path& mission, std::string_view name,
                          const std::string& message) {
  auto r = merge_steps(journals, mission, name, message);
  if (r) return {MergeOutcome::Kind::merged, *r};
  if (is_engine_stopping(r.error())) return {MergeOutcome::Kind::cut, {}};
  return {MergeOutcome::Kind::refused, r.error().text};
}

WorkPlace work_place(const fs::path& mission, std::string_view name) {
  const std::string branch = branch_name(name);
  if (git_dir_of(fs::path(plain_path(mission)))) {
    GitCommand c = git_command(mission);
    c.arg({"rev-parse", "-q", "--verify"});
    c.args.push_back("refs/heads/" + branch + "^{commit}");
    if (run_git(c)) return {branch, std::nullopt};
  }
  std::error_code ec;
  fs::path w = worktree_path(mission, name);
  if (fs::is_directory(w, ec)) return {std::nullopt, w};
  return {};
}

std::string without_full_stop(std::string_view text) {
  std::string_view t = trim(text);
  while (!t.empty() && (t.back() == '.' || t.back() == ' ')) t.remove_suffix(1);
  return std::string(t);
}

}  // namespace pelk
