#include "server/web_state.h"

#include <algorithm>

namespace pelk {

std::vector<std::string> allowed_hosts_for(const std::string& host) {
  // "localhost" is also the host of the desktop shell's own pages (pelk://localhost).
  std::vector<std::string> hosts = {"127.0.0.1", "localhost"};
  if (std::find(hosts.begin(), hosts.end(), host) == hosts.end()) hosts.push_back(host);
  return hosts;
}

}  // namespace pelk
