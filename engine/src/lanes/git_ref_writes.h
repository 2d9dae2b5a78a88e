// Which git fetch, pull and push calls write the repository's own branches
// or tags. A member's worktree shares them with the commander's checkout, so
// such a call moves the commander's branches.
#pragma once

#include <filesystem>
#include <string_view>

namespace pelk {

/// True when a piece of the masked command runs git fetch, pull or push in a
/// form that may write a local branch or tag: a refspec with a destination
/// or "tag NAME" (fetch, pull), --update-head-ok, --refmap, --prune-tags,
/// tags fetched by force, the repository itself or a local path as the
/// remote (push's --repo too), or an option this reader doesn't know. A bare
/// remote name counts as a path when one of that name lies in `shell_dir`.
bool git_writes_own_refs(std::string_view masked, const std::filesystem::path& shell_dir);

}  // namespace pelk
