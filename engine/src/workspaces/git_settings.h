// The engine's own git settings: a file in the data folder that every git run
// of the engine reads as its global settings, in place of the user's
// ~/.gitconfig and $XDG_CONFIG_HOME/git/config.
//
// The user's files can lie in a mission (a dotfiles repository, a stowed
// ~/.config/git, ~/.config itself), where a member writes them, directly or
// through a merge: a filter, a merge driver or an include planted there would
// run outside the sandbox at the engine's next git run. So the engine's git
// reads none of them, nor the attributes and ignore files they or XDG name.
// What a user's repositories need is copied by value, once at start: the
// identity (and the identity an include gives the repositories under a
// folder, "includeIf gitdir:"), the safe directories, the default branch, the large-file filter
// when it is exactly what `git lfs install` writes for the git-lfs on PATH,
// and the global ignore patterns (patterns run nothing). The data folder is
// hidden in every sandbox, so no member reaches the copy.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/result.h"

namespace pelk {

/// One setting as `git config --list` gives it: the key ("filter.lfs.clean",
/// section and name in lower case) and its value (none for a bare key).
using GitSetting = std::pair<std::string, std::optional<std::string>>;

/// An identity the user's settings give only to the repositories whose git
/// folder a condition matches (`[includeIf "gitdir:~/work/"] path = ...`):
/// the condition as the engine's file states it, and the engine's own copy
/// of the values the included file sets.
struct ConditionalIdentity {
  std::string condition;
  std::filesystem::path file;
};

/// The text of the engine's settings file, from the user's global settings in
/// their order: what it keeps of them, with the git-lfs program `lfs` (its
/// real path, when there is one on PATH), the ignore file `ignore` and the
/// identities for repositories that conditions match (git evaluates each
/// condition for the repository it runs in, as the user's own git does).
std::string engine_git_settings(const std::vector<GitSetting>& user, const std::optional<std::string>& lfs,
                                const std::filesystem::path& ignore,
                                const std::vector<ConditionalIdentity>& identities = {});

/// Reads the user's global git settings once (with the engine's environment,
/// which runs no program), writes the engine's own to `data_dir` (gitconfig,
/// and gitignore with the user's global ignore patterns), owner-only, and
/// makes every later git run of the engine read them. The error is the
/// system's message with the file.
Status use_own_git_settings(const std::filesystem::path& data_dir);

}  // namespace pelk
