// The engine's PATH and the missions: the engine runs the programs it finds
// there (git, bwrap, git-lfs, each agent tool's version probe) outside every
// sandbox, so no folder on it may be one a member can write.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace pelk {

/// The folders of the ":"-separated `path_value` that are or lie in
/// `mission`, as given or by their real paths (links followed), in order.
std::vector<std::string> path_folders_in(const std::filesystem::path& mission, const std::string& path_value);

/// Notes each of `missions` (note_mission_folder) and takes off the engine's
/// own PATH every folder that `path_folders_in` finds for one of them; the
/// folders taken off, in order. REQUIRES: called
/// at start, before any other thread runs or reads the environment.
std::vector<std::string> keep_missions_off_path(const std::vector<std::filesystem::path>& missions);

/// Adds `folder` to the missions whose files no program the engine runs
/// outside the sandbox may be (a mission's folder, at start and when added).
void note_mission_folder(const std::filesystem::path& folder);

/// True when the real path of `program` (links followed) lies in a mission
/// noted with note_mission_folder.
bool lies_in_a_mission(const std::string& program);

/// The first executable `name` on the ":"-separated `path_value` whose real
/// path lies in no noted mission, as found there; none otherwise.
std::optional<std::string> find_outside_missions(const std::string& name, const std::string& path_value);

/// find_outside_missions over the engine's own PATH, by its real path.
std::optional<std::string> find_engine_program(const std::string& name);

}  // namespace pelk
