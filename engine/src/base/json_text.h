// Appending JSON text directly, for long lists that would cost more to build
// as a tree first. The text is byte for byte what dump_json writes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace pelk {

/// Appends `s` as a JSON string, escaped and with invalid UTF-8 replaced as dump_json does.
void append_json_string(std::string& out, std::string_view s);

/// Appends a JSON integer.
void append_json_int(std::string& out, int64_t v);

/// Appends `"key":` (the key must need no escaping).
inline void append_json_key(std::string& out, std::string_view key) {
  out += '"';
  out += key;
  out += "\":";
}

}  // namespace pelk
