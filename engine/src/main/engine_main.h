// The process entry of `pelk`: serve, hook or radio, chosen by the first word.
#pragma once

#include <string>
#include <vector>

namespace pelk {

/// Runs the program on the arguments after its name; returns the exit code.
int engine_main(const std::vector<std::string>& args);

}  // namespace pelk
