// Why an agent's program that is installed still can't be started: the file
// lacks its run bit, or it is a script whose interpreter is missing or
// can't be run. The kernel reports each of these as a missing file.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace pelk {

/// What keeps the program `name` from starting, in words that follow
/// "Couldn't start <name>: ": "<file> has no run bit (chmod +x sets it)",
/// "its interpreter <interpreter> isn't there", "its interpreter <name>
/// isn't on the PATH" or "its interpreter <file> has no run bit (chmod +x
/// sets it)". `found` is what locate_program found for it (none when no file
/// with the run bit was there); a relative `name` is taken from `cwd`. None
/// when nothing of that is wrong, as for a program that isn't there at all.
std::optional<std::string> start_fault(const std::string& name, const std::optional<std::string>& found,
                                       const std::filesystem::path& cwd);

}  // namespace pelk
