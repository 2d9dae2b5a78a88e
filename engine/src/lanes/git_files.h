// Where git finds a repository of a working folder: the folders it takes
// for a repository's own (its settings, hooks and refs), and the top of the
// repository a folder lies in.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace pelk {

/// True when `path` (canonical, under the canonical folder) is a file git
/// reads as a repository's own: a file named HEAD anywhere (it makes its
/// folder a repository to git), a repository's settings, hooks and refs in a
/// folder of the working folder that holds a HEAD, or anything in the folder
/// that a ".git" file on the way names.
/// Reads the file system.
bool in_repository_files(std::string_view canon_folder, std::string_view path);

/// The top of the work tree git finds for the canonical folder: the nearest
/// folder at or above it that holds ".git", or that is itself a repository
/// (HEAD, objects and refs). None when there is none.
std::optional<std::string> repository_top(std::string_view canon_folder);

}  // namespace pelk
