// The shell's one URL parser: absolute URLs read by the WHATWG URL standard's
// basic URL parser (no base URL), as browsers read them, and written back in
// their serialised form.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace pelk {

/// An absolute URL, its parts percent-encoded as the standard leaves them.
struct Url {
  std::string scheme;  // lower case, without ":"
  std::string username, password;
  std::optional<std::string> host;  // serialised ("example.org", "127.0.0.1", "[::1]"), may be empty
  std::optional<uint16_t> port;     // none when absent or the scheme's default
  std::vector<std::string> path;    // the segments, unless the path is opaque
  std::optional<std::string> opaque_path;  // "mailto:a@b" has the opaque path "a@b"
  std::optional<std::string> query, fragment;

  /// True for the special schemes: ftp, file, http, https, ws, wss.
  bool special() const;
  /// The serialised URL.
  std::string href() const;
};

/// Parses `text` as an absolute URL; a sentence saying why when it isn't one.
Result<Url> parse_absolute_url(std::string_view text);

/// The default port of a special scheme; none for the others and "file".
std::optional<uint16_t> scheme_default_port(std::string_view scheme);

}  // namespace pelk
