// The folders the engine keeps inside a mission (.pelk and the folders in
// it): used only when each is a real folder, never through a link, so that
// nothing planted there steers where the engine makes, moves or deletes
// members' trees.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace pelk {

/// The clause saying which of the engine's folders in `mission` is a link
/// or no folder; none when each is a real folder or missing.
std::optional<std::string> unsound_engine_folder(const std::filesystem::path& mission);

}  // namespace pelk
