// The command API: one UI command per request on "/api/<command>".
#pragma once

#include <boost/asio/awaitable.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "base/json_fwd.h"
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

/// True for the commands that only read the hub's state under its locks and
/// never wait on git, a process or another task ("state").
bool runs_on_door_thread(std::string_view command);

/// api_handler for a connection's task. A command that may block (git, a
/// member's start, a merge waiting for its repository) runs on the hub's pool
/// for blocking work and is awaited there, so that the I/O thread serves
/// other connections meanwhile; one that runs_on_door_thread, or any command
/// when the hub has no such pool, runs here. `access` and the web state must
/// outlive the call.
boost::asio::awaitable<ApiReply> api_command(const WebState& web, std::string command, AccessRequest access,
                                             std::optional<Json> body);

}  // namespace pelk
