// The names kept read-only inside a member's work folder, and binding them
// so that no link a member planted can lead a bind out of the folder: each
// is opened component by component without following links, and bwrap
// binds the open descriptor, not a path it would resolve again.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "base/result.h"

namespace pelk {

/// Descriptors a start hands to bwrap; closed when the last holder lets go.
struct HeldFds {
  HeldFds() = default;
  HeldFds(const HeldFds&) = delete;
  HeldFds& operator=(const HeldFds&) = delete;
  ~HeldFds();
  std::vector<int> fds;
};

/// Opens `rel` (one name or several joined by '/') below the folder `root`
/// with O_PATH, close-on-exec, following no link on the way, `root` itself
/// included as given. -1 when a part is missing, is a link, or (before the
/// last) is no folder.
int open_no_links(const std::filesystem::path& root, const std::filesystem::path& rel);

/// Makes the folders of `rel` below the folder `root` one by one, following
/// no link (as in a folder an agent writes). False when a part is a link or
/// no folder, so nothing below it was made; errors carry the system's text.
Result<bool> make_folders_no_links(const std::filesystem::path& root, const std::filesystem::path& rel);

/// Binds the protected names of the work folder `work` (canonical) read-only
/// at the same names under each of `roots`: the names git and the engine
/// keep, and where `writable` the agents' folders (made empty when missing)
/// and the files that steer agents and git hooks. A name that is missing or
/// reached through a link is left out. Errors carry the system's text.
Status protect_names(const std::filesystem::path& work, const std::vector<std::filesystem::path>& roots,
                     bool writable, std::vector<std::string>& args, HeldFds& held);

}  // namespace pelk
