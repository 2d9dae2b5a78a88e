// IP addresses in URL hosts as the WHATWG URL standard reads and writes them:
// IPv4 in its decimal, octal and hexadecimal number forms, and IPv6.
#pragma once

#include <string>
#include <string_view>

#include "base/result.h"

namespace pelk {

/// True when the last dot-separated label (a trailing empty one aside) is a
/// number, which makes the host an IPv4 address or no host at all.
bool ends_in_a_number(std::string_view host);

/// An IPv4 host in its dotted-decimal form.
Result<std::string> parse_ipv4(std::string_view host);

/// An IPv6 host ("[...]") in its serialised form, brackets included.
Result<std::string> parse_ipv6(std::string_view host);

}  // namespace pelk
