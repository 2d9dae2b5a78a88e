// Sign-in of the command API and the event stream with the engine token.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "server/url.h"
#include "server/web_state.h"

namespace pelk {

/// The request fields that sign-in looks at.
struct AccessRequest {
  std::optional<std::string> origin;  // the first Origin field
  size_t origin_fields = 0;           // how many Origin fields the request has
  std::optional<std::string> authorization;
  const QueryMap* query = nullptr;
};

/// True when the request has at most one Origin field, its Origin (if any)
/// names an allowed host, and it carries the engine token ("Authorization: Bearer <token>", else the query's "token").
bool check_access(const WebState& web, const AccessRequest& req);

/// The host part of an Origin value: after the first "://", up to the next
/// "://", cut at the first ":"; empty without "://".
std::string origin_host(std::string_view origin);

/// True when every byte is a tab or printable ASCII (32..126).
bool visible_text(std::string_view s);

}  // namespace pelk
