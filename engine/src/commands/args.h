// The argument rules of UI commands. Each reader refuses with the command's
// plain sentence ("Missing {}." naming the key, "Missing id.").
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/json_fwd.h"
#include "base/result.h"

namespace pelk {

/// A JSON string that is not blank after trimming, returned untrimmed;
/// otherwise "Missing <key>.".
Result<std::string> required_text(const Json& args, const char* key);

/// A JSON integer that fits a signed 64-bit number; otherwise "Missing id.".
Result<int64_t> integer_id(const Json& args, const char* key = "id");

/// A JSON integer from 0 to the unsigned 64-bit maximum; otherwise "Missing id.".
Result<uint64_t> unsigned_id(const Json& args, const char* key = "id");

/// The string when the value is a JSON string (empty allowed); else none.
std::optional<std::string> optional_text(const Json& args, const char* key);

/// True only when the value is the JSON literal true.
bool optional_flag(const Json& args, const char* key);

}  // namespace pelk
