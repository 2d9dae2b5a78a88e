// The process's allowance of open files.
#pragma once

#include <cstdint>

namespace pelk {

/// Raises the soft limit on open files to the hard limit (the usual soft limit
/// of 1,024 is far below what many connections and agents need); gives the
/// soft limit in force afterwards.
uint64_t raise_open_file_limit();

/// The soft limit on open files now in force.
uint64_t open_file_limit();

}  // namespace pelk
