/*
 * Decides whether a request may use the command API: a single Origin, if present, must name an
 * allowed host, and a token taken from the Authorization header or else the query must equal the
 * engine token.
 */
#include "server/check_access.h"

#include <algorithm>

#include "base/random.h"

namespace pelk {

bool visible_text(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) {
    auto b = static_cast<unsigned char>(c);
    // A tab passes; every other control byte, and every byte of 127 or more, fails.
    return b == '\t' || (b >= 32 && b <= 126);
  });
}

std::string origin_host(std::string_view origin) {
  auto start = origin.find("://");
  if (start == std::string_view::npos) return "";
  std::string_view rest = origin.substr(start + 3);
  rest = rest.substr(0, rest.find("://"));
  return std::string(rest.substr(0, rest.find(':')));
}

bool check_access(const WebState& web, const AccessRequest& req) {
  // Two Origin fields would let a good one shield a foreign one behind it.
  if (req.origin_fields > 1) return false;
  if (req.origin && visible_text(*req.origin)) {
    std::string host = origin_host(*req.origin);
    const auto& hosts = web.allowed_hosts;
    if (std::find(hosts.begin(), hosts.end(), host) == hosts.end()) return false;
  }
  std::optional<std::string> token;
  const auto& auth = req.authorization;
  // A Bearer header wins; only without one is the query's "token" looked up.
  if (auth && visible_text(*auth) && auth->size() >= 7 && auth->compare(0, 7, "Bearer ") == 0) {
    token = auth->substr(7);
  } else if (req.query) {
    auto it = req.query->find("token");
    if (it != req.query->end()) token = it->second;
  }
  if (!token) return false;
  return constant_time_equal(*token, web.token);
}

}  // namespace pelk
