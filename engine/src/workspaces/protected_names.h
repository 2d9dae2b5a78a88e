// The one table of names that steer agents or git inside a mission: the
// sandbox keeps them read-only in a member's folder, and a member's branch
// that touches one waits for the commander instead of being merged.
#pragma once

#include <span>
#include <string_view>

namespace pelk {

/// Where the sandbox keeps a name read-only.
enum class KeptIn {
  every_lane,  // on every lane
  edit_lane,   // only where the work folder is writable
  none,        // not at all: only the merge looks at it
};

/// One protected name.
struct ProtectedName {
  std::string_view name;  // below the top of the tree; may name a file inside a folder ("a/b")
  KeptIn kept;            // where the sandbox keeps it read-only
  bool make_folder;       // made as an empty folder where the work folder is writable and nothing is there
  bool folder_only;       // the sandbox holds it only when it is a folder
  bool any_depth;         // the merge refuses it at any depth, not only at the top
};

/// Every protected name, in the order the sandbox binds them.
std::span<const ProtectedName> protected_names();

/// True when the tree path `path` ("a/b/c", any case) is or lies below a
/// protected name: at the top of the tree, or anywhere for the names that
/// count at any depth.
bool touches_protected_name(std::string_view path);

}  // namespace pelk
