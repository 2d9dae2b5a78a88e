// The engine's web server: the command API, the event stream and the UI files.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <filesystem>
#include <optional>
#include <string>

#include "base/result.h"
#include "hub/hub_ptr.h"

namespace pelk {

/// Serves "/api/<command>", "/ws" and (with `ui`) the UI folder on `listener`,
/// one coroutine per connection, until the server fails. Never ends by itself
/// otherwise: it is dropped when the engine stops.
boost::asio::awaitable<Status> serve_http(boost::asio::ip::tcp::acceptor listener, HubPtr hub, std::string host,
                                          std::string token, std::optional<std::filesystem::path> ui);

}  // namespace pelk
