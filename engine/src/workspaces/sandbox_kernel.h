// The kernel's machine-wide files as a sandboxed agent sees them: settings
// and triggers read-only, what tells of the machine's memory, keys and
// timers masked, as container runtimes keep them.
#pragma once

#include <string>
#include <vector>

namespace pelk {

/// Appends the bwrap arguments that make the machine-wide parts of the
/// sandbox's /proc and /sys read-only or empty; after "--proc /proc". Only
/// what this machine has is named.
void hide_kernel_files(std::vector<std::string>& args);

}  // namespace pelk
