#include "server/request_framing.h"

#include <algorithm>

#include "base/text.h"

namespace pelk {

Framing judge_transfer_encoding(const std::vector<std::string_view>& values, unsigned version) {
  if (values.empty()) return Framing::kReadable;
  size_t chunked = 0;
  for (std::string_view value : values) {
    while (!value.empty()) {
      size_t comma = value.find(',');
      std::string_view item = trim(value.substr(0, comma));
      value = comma == std::string_view::npos ? std::string_view() : value.substr(comma + 1);
      if (item.empty()) continue;  // list syntax allows empty elements
      if (ascii_lower(item) != "chunked") return Framing::kUnknownCoding;
      ++chunked;
    }
  }
  if (chunked != 1 || version < 11) return Framing::kBad;
  return Framing::kReadable;
}

bool valid_websocket_key(std::string_view key) {
  auto b64 = [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
  };
  if (key.size() != 24 || key.substr(22) != "==") return false;
  if (!std::all_of(key.begin(), key.begin() + 22, b64)) return false;
  // The last character before the padding carries 2 bits of the 16th byte;
  // its other 4 bits must be zero.
  static constexpr std::string_view kLast = "AQgw";
  return kLast.find(key[21]) != std::string_view::npos;
}

}  // namespace pelk
