// The engine's JSON: nlohmann::json, whose objects keep their keys sorted.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "base/json_fwd.h"

namespace pelk {

/// Compact JSON text with sorted keys; invalid UTF-8 is replaced, never thrown.
inline std::string dump_json(const Json& j) {
  return j.dump(-1, ' ', false, Json::error_handler_t::replace);
}

/// The deepest nesting of arrays and objects that parse_json takes. Real tool
/// input and command bodies stay far below it; much deeper values would
/// overflow the stack when copied, printed or compared.
constexpr int kJsonDepthLimit = 512;

/// The deepest nesting of arrays and objects in JSON text, counting only
/// brackets outside strings; stops counting once past `limit`.
int json_nesting(std::string_view text, int limit = kJsonDepthLimit);

/// Parses JSON text; none when it is not valid JSON or nests deeper than kJsonDepthLimit.
inline std::optional<Json> parse_json(std::string_view text) {
  if (json_nesting(text) > kJsonDepthLimit) return std::nullopt;
  Json j = Json::parse(text.begin(), text.end(), nullptr, false);
  if (j.is_discarded()) return std::nullopt;
  return j;
}

/// The string at `key` of an object, or none when absent or not a string.
inline std::optional<std::string> json_string(const Json& obj, const char* key) {
  if (!obj.is_object()) return std::nullopt;
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

}  // namespace pelk
