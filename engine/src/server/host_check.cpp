/*
 * Builds the Host values a listener answers to and matches a request's Host fields against them.
 */
#include "server/host_check.h"

#include <algorithm>

#include "base/text.h"

namespace pelk {

std::vector<std::string> listener_host_names(const std::string& host, uint16_t port) {
  std::string own = ascii_lower(host);
  // An IPv6 host gets brackets, so "::1" becomes "[::1]", matches the built-in name and is not
  // added twice.
  if (own.find(':') != std::string::npos && own.front() != '[') own = "[" + own + "]";
  std::vector<std::string> bare = {"127.0.0.1", "localhost", "[::1]"};
  if (!own.empty() && std::find(bare.begin(), bare.end(), own) == bare.end()) bare.push_back(own);
  std::vector<std::string> names;
  for (const std::string& b : bare) {
    names.push_back(b + ":" + std::to_string(port));
    if (port == 80) names.push_back(b);
  }
  return names;
}

bool names_listener(const std::vector<std::string_view>& host_fields, const std::vector<std::string>& names) {
  if (host_fields.size() != 1) return false;
  std::string value = ascii_lower(host_fields[0]);
  return std::find(names.begin(), names.end(), value) != names.end();
}

}  // namespace pelk
