// Making an agent's program reachable inside the sandbox the way it was
// found: the links it was found through, the file they lead to, the package
// that file belongs to with the packages it depends on, and, for a script,
// its interpreter.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace pelk {

/// One program file and what it needs to run.
struct ProgramReach {
  std::filesystem::path found;                  // the path as found (it may be a link)
  std::filesystem::path real;                   // the file it names, every link resolved
  std::vector<std::filesystem::path> hops;      // found, each link it passes through, then real
  std::vector<std::filesystem::path> packages;  // folders of its package and dependencies (canonical)
};

/// The program at `program` and, when it is a script, its interpreter (looked
/// up on `path_value` when the script names it through env), in that order.
/// With `packages` false the package folders are not looked for. Fails with
/// a short reason when the program or its interpreter cannot be found.
Result<std::vector<ProgramReach>> reach_program(const std::filesystem::path& program, std::string_view path_value,
                                                bool packages = true);

/// True when the sandbox that `args` builds shows the real file system at
/// `path` (its last mount over `path` binds a folder onto itself).
bool shows_real(const std::vector<std::string>& args, const std::filesystem::path& path);

/// Appends read-only binds for every file and package folder of `reach`
/// that `args` does not already show, except inside `data_dir`.
void bind_programs(const std::vector<ProgramReach>& reach, const std::filesystem::path& data_dir,
                   std::vector<std::string>& args);

/// The path to start `reach` by inside the sandbox of `args`: the path as
/// found when it and every link it passes through are there, else the file.
std::filesystem::path start_path(const std::vector<std::string>& args, const ProgramReach& reach);

}  // namespace pelk
