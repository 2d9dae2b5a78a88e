/*
 * Reads typed values out of a command's JSON arguments. Each reader looks its key up through
 * find_arg, which treats a non-object argument like a missing key.
 */
#include "commands/args.h"

#include <limits>

#include "base/json.h"
#include "base/text.h"

namespace pelk {

namespace {

const Json* find_arg(const Json& args, const char* key) {
  if (!args.is_object()) return nullptr;
  auto it = args.find(key);
  return it == args.end() ? nullptr : &*it;
}

Error missing_id() { return Error("Missing id."); }

}  // namespace

Result<std::string> required_text(const Json& args, const char* key) {
  const Json* v = find_arg(args, key);
  if (!v || !v->is_string() || trim(v->get_ref<const std::string&>()).empty())
    return Error("Missing " + std::string(key) + ".");
  return v->get<std::string>();
}

Result<int64_t> integer_id(const Json& args, const char* key) {
  const Json* v = find_arg(args, key);
  if (!v) return missing_id();
  if (v->is_number_unsigned()) {
    auto u = v->get<uint64_t>();
    // An unsigned value above the int64 maximum, such as 2^63, is refused rather than wrapped to a
    // negative number.
    if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return missing_id();
    return static_cast<int64_t>(u);
  }
  // A JSON number with a fraction is neither integer kind, so it is refused.
  if (v->is_number_integer()) return v->get<int64_t>();
  return missing_id();
}

Result<uint64_t> unsigned_id(const Json& args, const char* key) {
  const Json* v = find_arg(args, key);
  if (!v) return missing_id();
  if (v->is_number_unsigned()) return v->get<uint64_t>();
  if (v->is_number_integer()) {
    auto i = v->get<int64_t>();
    // Negative integers are refused instead of wrapping to huge unsigned values.
    if (i < 0) return missing_id();
    return static_cast<uint64_t>(i);
  }
  return missing_id();
}

std::optional<std::string> optional_text(const Json& args, const char* key) { return json_string(args, key); }

bool optional_flag(const Json& args, const char* key) {
  const Json* v = find_arg(args, key);
  // A missing key, a non-boolean value and false all give false.
  return v && v->is_boolean() && v->get<bool>();
}

}  // namespace pelk
