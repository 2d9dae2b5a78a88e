// The engine's announced address: the announce line, the host check, the URL.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace pelk {

struct Url;

/// The address carried by one line of the engine's output: "http://" and the
/// rest of the line after its first "http://", trimmed; none unless the line
/// holds both "http://" and "#token=".
std::optional<std::string> announced_address(std::string_view line);

/// The port of an address that begins with "http://127.0.0.1:" followed by a
/// port (decimal digits, an optional "+", at most 65535) up to the first "/";
/// none for any other address.
std::optional<uint16_t> local_engine_port(std::string_view address);

/// The serialised form of an absolute URL (WHATWG rules); none when it does not
/// parse. `error` receives the parser's error text.
std::optional<std::string> parse_url(std::string_view text, std::string* error = nullptr);

/// True for an http(s) URL with a host: a link the browser can open, a page
/// with an origin.
bool web_url(const Url& url);

/// "scheme://host:port" of an http(s) URL, none for any other.
std::optional<std::string> url_origin(std::string_view url);

}  // namespace pelk
