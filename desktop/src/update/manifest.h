// The signed release manifest ("latest.json") and how its date is shown.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace pelk::update {

/// The platform key of this build's release under "platforms".
inline constexpr const char* kPlatform = "linux-x86_64";

/// What the manifest offers for this platform.
struct Manifest {
  std::string version;
  std::optional<std::string> notes;
  std::optional<std::string> pub_date;  // RFC 3339, as given
  std::string url;                      // the package's address
  std::string signature;                // the package's minisign signature (base64 of the .sig file)
};

/// Reads a manifest's JSON text for `platform`.
Result<Manifest> parse_manifest(std::string_view json_text, std::string_view platform = kPlatform);

/// Writes an RFC 3339 date-time as "2025-03-01 9:05:00.0 +00:00:00"; none when it doesn't parse.
std::optional<std::string> format_release_date(std::string_view rfc3339);

}  // namespace pelk::update
