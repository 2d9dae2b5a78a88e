// Finding a program on PATH.
#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>

namespace pelk {

/// The first executable regular file named `name` in the absolute folders of
/// the ":"-separated `path_value`, built as "<folder>/<name>"; none otherwise.
/// With `runnable` false, the first regular file, executable or not. A file
/// for which `passed_over` (when given) is true is passed over.
std::optional<std::string> find_in_path(const std::string& name, const std::string& path_value,
                                        bool runnable = true,
                                        const std::function<bool(const std::string&)>& passed_over = {});

/// `find_in_path` over the PATH of `env` (variables by name); none when PATH is not set.
std::optional<std::string> find_program(const std::string& name, const std::map<std::string, std::string>& env);

/// `find_in_path` over the engine's own PATH (see find_in_path for `runnable`).
std::optional<std::string> find_program(const std::string& name, bool runnable = true);

/// The program a start of `name` runs: a name with a "/" is a path (taken
/// from `cwd` when relative), any other is looked up on the engine's PATH;
/// none when there is no executable file there. With `runnable` false, the
/// regular file there, executable or not.
std::optional<std::string> locate_program(const std::string& name, const std::filesystem::path& cwd,
                                          bool runnable = true);

}  // namespace pelk
