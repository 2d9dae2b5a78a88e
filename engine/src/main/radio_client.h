// The radio that agents use (`pelk todo ...`, `pelk order ...`, `pelk squad ...`).
#pragma once

#include <string>
#include <vector>

namespace pelk {

/// Sends the whole command line (command word first) to the engine and prints
/// its answer; returns the process exit code (0 when the engine said ok).
int radio_client(const std::vector<std::string>& args);

}  // namespace pelk
