// Whether a shell command names the engine's data folder however it spells
// it: through quotes, dot and dot-dot parts, links, a folder it moves to
// first, or a glob pattern that could match inside it.
#pragma once

#include <filesystem>
#include <string_view>

namespace pelk {

/// Yes: some word leads into the data folder. Unknown: the command moves to
/// a folder that cannot be known before it runs. No: neither.
enum class DataReach { No, Yes, Unknown };

/// Judges every word of `command` (after quote removal) against `data_dir`;
/// relative words are taken from `start_dir` and from every folder a cd,
/// pushd or -C option in the command moves to. Reads the file system only.
/// With `data_dir_canonical` the data folder is taken as given, else it is
/// made canonical first.
DataReach command_reaches_data(std::string_view command, const std::filesystem::path& start_dir,
                               const std::filesystem::path& data_dir, bool data_dir_canonical = false);

}  // namespace pelk
