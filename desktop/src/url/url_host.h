// The host of a URL as the WHATWG URL standard parses and writes it: a domain
// (lower-cased and IDNA-mapped), an IPv4 address in any of its number forms,
// an IPv6 address, or, for other schemes, an opaque host.
#pragma once

#include <string>
#include <string_view>

#include "base/result.h"

namespace pelk {

/// Parses the host text of a URL (UTF-8, still percent-encoded) and gives it
/// in its serialised form ("example.org", "127.0.0.1", "[::1]"); `special`
/// says whether the URL's scheme is one of the special ones.
Result<std::string> parse_url_host(std::string_view text, bool special);

/// Domain to ASCII: UTS #46 processing as the URL standard asks for it (no
/// hyphen or length checks, non-transitional); none of it for ASCII labels
/// without "xn--", which are only lower-cased.
Result<std::string> domain_to_ascii(std::string_view domain);

}  // namespace pelk
