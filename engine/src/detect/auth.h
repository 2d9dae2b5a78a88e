// Whether the commander is signed in to an agent tool, from local files and
// key variables only. Only presence is looked at; no value is ever kept.
#pragma once

#include <optional>
#include <string>

#include "detect/env.h"
#include "detect/spec.h"

namespace pelk {

/// "account", "api key", "key missing" (Gemini CLI only), "none", or none
/// (null) when the checks are not conclusive. Without `home` no file is read.
std::optional<std::string> auth_status(const Spec& spec, const std::optional<std::string>& home,
                                       const EnvMap& env);

}  // namespace pelk
