// Whether a request's head frames its body in a way the server reads.
#pragma once

#include <string_view>
#include <vector>

namespace pelk {

/// The verdict on a request's Transfer-Encoding.
enum class Framing {
  kReadable,        // no Transfer-Encoding, or exactly one "chunked" on HTTP/1.1
  kBad,             // "chunked" twice, an empty list, or any coding on HTTP/1.0: 400
  kUnknownCoding,   // a coding other than "chunked": 501
};

/// Judges the values of every Transfer-Encoding field of a request of HTTP
/// version `version` (10 or 11). Anything but a single "chunked" is refused,
/// so that no body is ever taken for the start of a second request.
Framing judge_transfer_encoding(const std::vector<std::string_view>& values, unsigned version);

/// True when a Sec-WebSocket-Key is the base64 text of 16 bytes (24 characters
/// ending in "==").
bool valid_websocket_key(std::string_view key);

}  // namespace pelk
