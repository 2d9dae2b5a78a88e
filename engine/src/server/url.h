// Request targets: the path, the query and percent-decoding.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace pelk {

/// Query parameters, decoded; the first occurrence of a name counts.
using QueryMap = std::map<std::string, std::string>;

/// A request target split at the first "?" (both parts still encoded).
struct Target {
  std::string_view path;
  std::string_view query;
};

/// Splits "/path?query" into its two parts.
Target split_target(std::string_view target);

/// Decodes %XX sequences; none for a broken sequence or a decoded NUL.
/// With `plus_is_space`, "+" decodes to a space (form encoding).
std::optional<std::string> percent_decode(std::string_view s, bool plus_is_space = false);

/// Reads "a=1&b=2" (form encoding). A pair that does not decode is kept as written.
QueryMap parse_query(std::string_view query);

}  // namespace pelk
