// Splitting a text on one separator character.
#pragma once

#include <string_view>
#include <vector>

namespace pelk {

/// The pieces of `s` between the `separator`s, empty ones included ("a..b" → a, "", b).
inline std::vector<std::string_view> split_on(std::string_view s, char separator) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  while (true) {
    size_t at = s.find(separator, start);
    parts.push_back(s.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
    if (at == std::string_view::npos) return parts;
    start = at + 1;
  }
}

}  // namespace pelk
