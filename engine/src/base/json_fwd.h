// The engine's JSON type by name only, for headers that take or return it by
// reference or in declarations. Code that builds, reads or holds a value, or
// calls a function that returns one, includes base/json.h.
#pragma once

#include <nlohmann/json_fwd.hpp>

namespace pelk {

using Json = nlohmann::json;

}  // namespace pelk
