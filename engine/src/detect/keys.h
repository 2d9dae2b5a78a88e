// Which model providers have an API key in the environment (presence only).
#pragma once

#include <string>
#include <vector>

#include "base/json_fwd.h"
#include "detect/env.h"

namespace pelk {

/// A model provider and the variables that carry its key.
struct KeyProvider {
  std::string provider;
  std::vector<std::string> vars;
};

/// The nine providers, in their fixed order.
const std::vector<KeyProvider>& key_providers();

/// Whether one provider has a key; never its value.
struct KeyPresence {
  std::string provider;
  bool set = false;  // some variable holds a non-empty value
  std::vector<std::string> vars;
};

/// One entry per provider of `providers`, in order.
std::vector<KeyPresence> key_presence(const std::vector<KeyProvider>& providers, const EnvMap& env);

/// {"provider", "set", "vars"}.
Json to_json(const KeyPresence& k);

}  // namespace pelk
