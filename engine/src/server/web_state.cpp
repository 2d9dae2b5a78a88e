#include "server/web_state.h"

#include <algorithm>

namespace pelk {

namespace {

// The desktop shell serves its embedded pages from "pelk://localhost".
constexpr char kShellPageHost[] = "localhost";

}  // namespace

std::vector<std::string> allowed_hosts_for(const std::string& host) {
  std::vector<std::string> hosts = {"127.0.0.1", "localhost", kShellPageHost};
  if (std::find(hosts.begin(), hosts.end(), host) == hosts.end()) hosts.push_back(host);
  return hosts;
}

}  // namespace pelk
