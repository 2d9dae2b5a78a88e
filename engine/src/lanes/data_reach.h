// Whether a shell command names the engine's data folder however it spells
// it: through quotes, dot and dot-dot parts, links, a folder it moves to
// first, a glob pattern that could match inside it or match a link into it,
// a brace alternative, or a command quoted for another shell.
#pragma once

#include <filesystem>
#include <string_view>

namespace pelk {

/// Yes: some word leads into the data folder. Unknown: the command moves to
/// a folder that cannot be known before it runs. No: neither.
enum class DataReach { No, Yes, Unknown };

/// Judges every word of `command` (after quote removal) against `data_dir`,
/// and the words of each quoted word that reads as a command (sh -c '...');
/// relative words are taken from `start_dir` and from every folder a cd or
/// pushd (also behind builtin, command or eval) or a -C option in the command
/// moves to. Reads the file system only (a wildcard's folder is listed).
/// With `data_dir_canonical` the data folder is taken as given, else it is
/// made canonical first.
DataReach command_reaches_data(std::string_view command, const std::filesystem::path& start_dir,
                               const std::filesystem::path& data_dir, bool data_dir_canonical = false);

}  // namespace pelk
