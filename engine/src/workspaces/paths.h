// Small path tests shared by the worktree and sandbox code.
#pragma once

#include <filesystem>

namespace pelk {

/// True when `inner` equals `outer` or lies below it, component by component
/// (nothing is resolved on disk).
bool path_within(const std::filesystem::path& outer, const std::filesystem::path& inner);

/// The canonical form of `p` when it can be made, else `p` unchanged.
std::filesystem::path canon_or_as_is(const std::filesystem::path& p);

}  // namespace pelk
