// A line-per-event record of what the shell did to its windows, written only
// when PELK_SHELL_TRACE names a file (the desktop tests read it). The file is
// owner-only and never reached through a link; secrets never go into it.
#pragma once

#include <string_view>

namespace pelk {

/// True when tracing is on for this run.
bool trace_on();

/// Appends "<ms since start> <event>" and a line feed to the trace file, with
/// every secret in it replaced by "(hidden)". Takes the trace's own lock, a
/// leaf: any thread.
void trace(std::string_view event);

/// Keeps `secret` (the engine token) out of every later trace line. Any thread.
void trace_secret(std::string_view secret);

}  // namespace pelk
