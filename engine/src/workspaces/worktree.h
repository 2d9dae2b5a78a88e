// Member worktrees: a squad member that changes code works on a git worktree
// and branch of its own, in .pelk/worktrees/<slug> of the mission folder, on
// branch "pelk/<slug>". The squad leader and members on the look lane work in
// the main checkout, and so does everybody in a mission without a commit or
// with the setting "worktrees" at "off".
//
// Nothing here reads the store: hub/checkout.h reads the setting "worktrees"
// and the member's mission for these.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "db/records.h"
#include "workspaces/git.h"

namespace pelk {

/// Where a member works: its mission's record with the path replaced by the
/// member's working folder (its own worktree, or the mission folder).
using Checkout = Island;

/// Folders a worktree shares with the mission through links, in order.
inline const std::vector<std::string> kLinkedFolders = {"node_modules", ".venv", "venv"};

/// The member's slug: ASCII letters lower-cased, digits kept, space/-/_ as "-",
/// all else dropped, "-" trimmed at both ends; empty gives "agent-<hex>".
std::string branch_slug(std::string_view name);

/// The member's branch, "pelk/<slug>".
std::string branch_name(std::string_view name);

/// The member's worktree folder: <mission>/.pelk/worktrees/<slug>.
std::filesystem::path worktree_path(const std::filesystem::path& mission, std::string_view name);

/// git's folders for one worktree.
struct WorktreeDirs {
  std::filesystem::path admin;   // the worktree's administrative folder
  std::filesystem::path common;  // the repository's common git folder
};

/// The administrative and common git folders of the member's worktree. An
/// existing worktree's ".git" file is believed when it names a folder among
/// this repository's worktrees (git numbers a name already taken); a mission
/// whose .git is a file is followed to its real git folder.
WorktreeDirs worktree_admin_dir(const std::filesystem::path& mission, std::string_view name);

/// A git command that acts inside the member's worktree (GIT_DIR, GIT_WORK_TREE set).
GitCommand worktree_git(const std::filesystem::path& mission, std::string_view name);

/// Makes sure every line stands in the repository's info/exclude file.
Status add_exclude(const std::filesystem::path& folder, const std::vector<std::string>& lines);

/// True when `path` is a real folder (not a link) inside `root` (both canonical).
bool dir_inside(const std::filesystem::path& root, const std::filesystem::path& path);

/// Creates (or reuses) the member's worktree and branch; gives its folder.
/// A whole tree is reused as it is. A tree whose making was cut off is
/// deleted, any other that isn't whole is kept aside (never committed), and
/// the tree is made again from the branch; `note`, when given, then gets the
/// sentence that says so. It runs beside other members' creations and
/// merges: it waits only for another making or removal of the same tree, and
/// for a CreationSlot.
Result<std::filesystem::path> ensure_worktree(const std::filesystem::path& mission, std::string_view name,
                                              std::string* note = nullptr);

/// Stages and commits everything uncommitted in the member's worktree (no
/// hooks, message verbatim, squad identity); nothing to commit is success.
/// A tree that isn't whole is refused: what is missing from it would be
/// committed as deletions.
Status commit_leftover_work(const std::filesystem::path& mission, std::string_view name, const std::string& message);

/// What a member's worktree holds that git keeps nowhere else, so that
/// removing the folder would lose it. Paths are relative to the worktree.
struct KeptWork {
  std::vector<std::string> nested;   // folders that hold a repository of their own
  std::vector<std::string> ignored;  // ignored files and folders, the engine's links aside
  bool empty() const { return nested.empty() && ignored.empty(); }
};

/// Looks through the member's worktree for nested repositories and ignored
/// files (an ignored folder is named once and not looked into).
Result<KeptWork> work_removal_would_lose(const std::filesystem::path& mission, std::string_view name);

/// Commits leftover work as "Unfinished work from <name>" and removes the
/// worktree; the branch stays. A worktree that holds nested repositories or
/// ignored files is kept on disk after the commit, and what it holds is returned.
/// When a check, the dirty check or the commit fails the tree is left on disk
/// and the error returned. No worktree: success, nothing kept. The tree is
/// renamed away before it is deleted, so a removal cut off halfway leaves no
/// half tree in its place. A tree whose making was cut off is removed with
/// nothing committed; any other tree that isn't whole is left as it is.
Result<KeptWork> retire_worktree(const std::filesystem::path& mission, std::string_view name);

/// The warning that a fired member's folder was kept, and why.
std::string kept_folder_text(std::string_view name, const std::filesystem::path& folder, const KeptWork& kept);

/// Whether the member may have a worktree of its own at all: not the squad
/// leader, not on the look lane, and the setting "worktrees" not "off".
bool worktree_allowed(const CrewMember& member, const std::optional<std::string>& worktrees_setting);

/// The plain decision behind wants_worktree, given the setting "worktrees":
/// worktree_allowed, and the mission has a commit (this runs git).
bool wants_worktree_with(const CrewMember& member, const std::optional<std::string>& worktrees_setting,
                         const std::filesystem::path& mission);

/// The plain form of checkout_of: the worktree folder when wanted, present
/// and whole (a tree that isn't whole counts as none).
Checkout checkout_with(bool wanted, const CrewMember& member, const Island& mission);

/// checkout_of given the setting "worktrees": the member's worktree when it
/// may have one and it exists. Runs no git, only looks for the worktree's ".git".
Checkout checkout_from(const CrewMember& member, const std::optional<std::string>& worktrees_setting,
                       const Island& mission);

}  // namespace pelk
