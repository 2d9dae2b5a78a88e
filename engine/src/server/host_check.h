// The Host a request names: only this listener's own names are answered, so a
// page of another site whose name was pointed at this machine reads nothing.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace pelk {

/// The Host values that name the listener on `host` at `port`, in lower case:
/// "127.0.0.1:<port>", "localhost:<port>", "[::1]:<port>" and `host` with the
/// port ("[...]" around an IPv6 address). A name without a port names port 80,
/// so the bare names count only for a listener on 80.
std::vector<std::string> listener_host_names(const std::string& host, uint16_t port);

/// True when the request carries exactly one Host field and it is one of
/// `names` (letter case aside).
bool names_listener(const std::vector<std::string_view>& host_fields, const std::vector<std::string>& names);

}  // namespace pelk
