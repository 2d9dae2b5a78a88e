// Whether a git command reads past the working folder, in a folder that
// lies below the top of its repository: git names files from the top.
#pragma once

#include <filesystem>
#include <string_view>

namespace pelk {

/// True when a git command among the pieces of the masked command shows
/// what lies outside `folder` although its words stay inside it: a
/// revision with a path ("HEAD:ops/prod.env"), a pathspec from the top
/// (":/ops", ":(top)ops"), and, when `folder` lies below its repository's
/// top, a diff, show, log with patches or stash show that is not limited to
/// paths inside the folder. Relative paths are taken from `shell_dir`.
/// Reads the file system (where the repository's top is).
bool git_reads_outside(std::string_view masked, const std::filesystem::path& folder,
                       const std::filesystem::path& shell_dir);

}  // namespace pelk
