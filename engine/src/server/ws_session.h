// The event stream: every hub event to a WebSocket client as one text message.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <string>
#include <utility>
#include <vector>

#include "hub/hub_ptr.h"

namespace pelk {

/// The upgrade request as it was read: target and header fields.
struct UpgradeRequest {
  std::string target;
  std::vector<std::pair<std::string, std::string>> fields;
};

/// Subscribes to the hub's events, then completes the upgrade (101) and forwards
/// each event text until the client closes or a read or write fails. A client
/// that fell too far behind gets {"type":"resync"}. The caller has already signed
/// the request in; the socket's executor must be a strand (or single-threaded).
boost::asio::awaitable<void> ws_session(boost::asio::ip::tcp::socket socket, UpgradeRequest request, HubPtr hub);

}  // namespace pelk
