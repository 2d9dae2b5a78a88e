// A line-per-event record of what the shell did to its windows, written only
// when PELK_SHELL_TRACE names a file (the desktop tests read it).
#pragma once

#include <string_view>

namespace pelk {

/// True when tracing is on for this run.
bool trace_on();

/// Appends "<ms since start> <event>" and a line feed to the trace file.
void trace(std::string_view event);

}  // namespace pelk
