// Which processes hold a file open, read from /proc.
#pragma once

#include <filesystem>

namespace pelk {

/// True when some process this one can see has `file` open (its
/// descriptors in /proc/<pid>/fd). Blocking: reads /proc.
bool held_open(const std::filesystem::path& file);

}  // namespace pelk
