// The git runner: every git call of the engine is built and run here.
//
// git is found on the engine's PATH and started from an argument vector, never
// through a shell. The builder switches off prompts, hooks, credential programs,
// ssh and file-protocol transports, so a git call can never wait for a person.
// In a serving engine every git call reads the engine's own global settings
// (workspaces/git_settings.h), never the user's files, which a mission may hold.
// Everything here blocks on the caller's thread and takes no lock.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace pelk {

/// The git the engine runs: the real path found on the engine's PATH at
/// start (find_git_program), else "git".
const std::string& git_program();

/// Finds git on the engine's PATH once, by its real path, for every later
/// git run. REQUIRES: called at start, before any other thread runs git.
void find_git_program();

/// One change to the child's environment: set (value) or remove (none).
struct EnvChange {
  std::string name;
  std::optional<std::string> value;
};

/// A prepared git process: program, arguments, and environment changes applied
/// in order over the engine's own environment (the last change of a name wins).
struct GitCommand {
  std::string program = git_program();
  std::vector<std::string> args;
  // The tree it works in (workspaces/tree_writers.h): every process that
  // can write there is held still while it runs. Empty: none.
  std::filesystem::path tree;
  std::vector<EnvChange> env;
  // Runs behind the engine's other git runs for the CPU and the disk
  // (SpawnOptions::background): for long work that must not slow them.
  bool background = false;
  // Called with git's pid once it runs.
  std::function<void(pid_t)> started;
  // Ends the run (the run fails) after this many milliseconds; -1: never.
  int timeout_ms = -1;
  // Exit code 1 is a success too (a command that answers "no" by it, as
  // merge-tree does for a clash): its output is given.
  bool exit_1_ok = false;

  /// Appends arguments.
  GitCommand& arg(std::initializer_list<std::string_view> more);
  /// Sets an environment variable for the child.
  GitCommand& set_env(std::string name, std::string value);
  /// Removes an environment variable for the child.
  GitCommand& unset_env(std::string name);
  /// The child's whole environment: `base` with the changes applied in order.
  std::map<std::string, std::string> environment(std::map<std::string, std::string> base) const;
};

/// The e-mail address of squad commits (author, and committer when none is set).
inline constexpr const char* kSquadEmail = "squad@pelk.localhost";

/// The error raised when the main checkout has no current branch.
inline constexpr const char* kErrDetachedHead = "the main checkout isn't on a branch";

/// The path as git accepts it (this platform has no prefixed forms: unchanged).
std::string plain_path(const std::filesystem::path& path);

/// A hardened git command for `folder` ("-C" folder and the fixed overrides),
/// run with the processes that can write `folder` held still.
GitCommand git_command(const std::filesystem::path& folder);

/// Makes every later git_command read `file` as its global settings, in place
/// of the user's (an empty path: the user's again). REQUIRES: called at
/// start, before any other thread runs git.
void use_git_settings_file(const std::filesystem::path& file);

/// Runs git to its end with empty input: trimmed stdout, or the one-line error.
Result<std::string> run_git(const GitCommand& cmd);

/// The error text of a failed git run: stderr (else stdout), trimmed, first 4
/// lines joined by single spaces.
std::string git_error_text(std::string_view out, std::string_view err);

/// Gives `cmd` the identity of a squad commit by `member` in `mission`.
void git_author_env(GitCommand& cmd, std::string_view member, const std::filesystem::path& mission);

/// True when `folder` has a repository of its own (its ".git" no link) with a
/// commit at HEAD.
bool has_commit(const std::filesystem::path& folder);

/// Ends `cmd` with pathspecs for the whole tree but the byproducts of running
/// code that no one commits on purpose (Python's bytecode caches), whatever
/// the repository's own ignore rules say.
void all_but_byproducts(GitCommand& cmd);

/// True when the tree of `cmd` has uncommitted work (submodules and
/// byproducts aside).
Result<bool> is_dirty(GitCommand cmd);

/// The real git folder behind `folder`/.git: the folder itself, or the target of
/// the "gitdir:" line when .git is a file (linked worktree, submodule). None
/// when there is no .git or the file names no folder.
std::optional<std::filesystem::path> git_dir_of(const std::filesystem::path& folder);

/// The repository's common git folder for a git folder (its "commondir" file,
/// else the folder itself).
std::filesystem::path common_dir_of(const std::filesystem::path& git_dir);

}  // namespace pelk
