// The environment that detection reads: the process's own by default, or a
// map that a caller (a test) hands in with its own PATH, HOME and keys.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace pelk {

/// Environment variables by name.
using EnvMap = std::map<std::string, std::string>;

/// The engine's own environment.
EnvMap process_env();

/// The value of `name`, or none when it is not set.
std::optional<std::string> env_get(const EnvMap& env, const std::string& name);

/// True when `name` is set to a value of at least one character.
bool env_has_value(const EnvMap& env, const std::string& name);

/// The user's home folder from HOME; none when unset or empty.
std::optional<std::string> home_dir(const EnvMap& env);

/// "NAME=value" entries of `env` without the variables named in `drop`.
std::vector<std::string> env_list_without(const EnvMap& env, const std::vector<std::string>& drop);

}  // namespace pelk
