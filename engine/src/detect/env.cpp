/*
 * Small lookups over an EnvMap. A variable set to the empty string counts as set for env_get, but
 * not for env_has_value or home_dir.
 */
#include "detect/env.h"

#include <set>

#include "base/process.h"

namespace pelk {

EnvMap process_env() { return environment_map(); }

std::optional<std::string> env_get(const EnvMap& env, const std::string& name) {
  auto it = env.find(name);
  if (it == env.end()) return std::nullopt;
  return it->second;
}

bool env_has_value(const EnvMap& env, const std::string& name) {
  auto it = env.find(name);
  return it != env.end() && !it->second.empty();
}

std::optional<std::string> home_dir(const EnvMap& env) {
  auto h = env_get(env, "HOME");
  if (!h || h->empty()) return std::nullopt;
  return h;
}

std::vector<std::string> env_list_without(const EnvMap& env, const std::vector<std::string>& drop) {
  // Names in drop that are not in env are ignored.
  std::set<std::string> gone(drop.begin(), drop.end());
  EnvMap kept;
  for (const auto& [k, v] : env)
    if (!gone.count(k)) kept.emplace(k, v);
  return environment_list(kept);
}

}  // namespace pelk
