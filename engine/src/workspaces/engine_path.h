// The engine's PATH and the missions: the engine runs the programs it finds
// there (git, bwrap, git-lfs, each agent tool's version probe) outside every
// sandbox, so no folder on it may be one a member can write.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace pelk {

/// The folders of the ":"-separated `path_value` that are or lie in
/// `mission`, as given or by their real paths (links followed), in order.
std::vector<std::string> path_folders_in(const std::filesystem::path& mission, const std::string& path_value);

/// Takes off the engine's own PATH every folder that `path_folders_in` finds
/// for one of `missions`; the folders taken off, in order. REQUIRES: called
/// at start, before any other thread runs or reads the environment.
std::vector<std::string> keep_missions_off_path(const std::vector<std::filesystem::path>& missions);

}  // namespace pelk
