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
/// keep, and where `writable` the files that steer agents and git hooks.
/// Where `writable`, the folders the engine and the agents keep (".git",
/// ".pelk", the agents' own) are made empty first when missing, so no member
/// can make them. A name reached through a link is left out, and so is one
/// still missing. Errors carry the system's text.
Status protect_names(const std::filesystem::path& work, const std::vector<std::filesystem::path>& roots,
                     bool writable, std::vector<std::string>& args, HeldFds& held);

/// When the work folder's ".git" is a file naming a git folder inside it (and
/// that folder's common folder), binds those read-only too under each of
/// `roots`; one reached through a link is an error.
Status protect_git_folders(const std::filesystem::path& work, const std::vector<std::filesystem::path>& roots,
                           std::vector<std::string>& args, HeldFds& held);

}  // namespace pelk
