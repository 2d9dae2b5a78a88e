// The body of `pelk serve`: open the hub, announce the engine, serve.
#pragma once

#include "base/result.h"
#include "main/serve_options.h"

namespace pelk {

/// Opens the hub, binds the web listener on (host, port), writes the announce
/// line, and serves on a pool of worker threads until a server task ends,
/// SIGINT or SIGTERM arrives, or the shutdown signal fires. Blocks the caller;
/// every task still running is dropped before it returns.
Status serve_engine(const ServeOptions& opts);

/// "PELK engine up: http://<host>:<port>/#token=<token>\n".
std::string engine_up_line(const std::string& host, uint16_t port, const std::string& token);

}  // namespace pelk
