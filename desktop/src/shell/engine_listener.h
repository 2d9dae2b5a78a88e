// The engine's port held by the shell: a copy of the engine's listening
// socket. While the shell holds it the port stays taken, after the engine's
// process has ended too, so no other program can take it and answer the
// requests that the engine's pages still send there (the token among them).
#pragma once

#include <cstdint>

#include "shell/engine_process.h"

namespace pelk {

/// A copy of the socket on which `process` listens at `port`; -1 when none is
/// found or the system won't hand it over (the port is then not held).
int copy_engine_listener(EngineProcess& process, uint16_t port);

}  // namespace pelk
