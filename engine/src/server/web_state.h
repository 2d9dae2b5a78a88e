// What every request handler of the web server shares.
#pragma once

#include <string>
#include <vector>

#include "hub/hub_ptr.h"

namespace pelk {

/// Built once at start-up; read-only afterwards (no lock needed).
struct WebState {
  HubPtr hub;
  std::string token;
  std::vector<std::string> allowed_hosts;  // hosts an Origin may name
};

/// "127.0.0.1", "localhost", the desktop shell's own-page host, then `host`
/// when it differs from those.
std::vector<std::string> allowed_hosts_for(const std::string& host);

}  // namespace pelk
