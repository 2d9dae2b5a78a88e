// The command API: one UI command per request on "/api/<command>".
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/json.h"
#include "server/check_access.h"
#include "server/web_state.h"

namespace pelk {

/// A reply of the command API: status and compact JSON body.
struct ApiReply {
  int status = 200;
  std::string body;
};

/// True for "application/json" and "application/<anything>+json", parameters allowed.
bool is_json_content_type(std::string_view content_type);

/// The body as one JSON value, or none when it is not JSON-typed, empty or unreadable.
std::optional<Json> read_json_body(const std::optional<std::string>& content_type, std::string_view body);

/// The refusal of a request that is not signed in: 401 {"error": ...}.
ApiReply not_signed_in();

/// Signs the request in and runs the command on the hub: 200 with its result,
/// 400 {"error": sentence}, or 401 when not signed in. No body counts as {}.
/// Runs the command synchronously on the calling thread.
ApiReply api_handler(const WebState& web, const std::string& command, const AccessRequest& access,
                     const std::optional<Json>& body);

}  // namespace pelk
