// Opening a terminal member's pseudo-terminal with its engine's program.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "hub/session.h"
#include "sessions/terminal_io.h"

namespace pelk {

class Hub;

/// Rows and columns of a new terminal.
constexpr unsigned kTerminalRows = 30;
constexpr unsigned kTerminalCols = 100;

/// Makes sure the member's terminal is open: at once when it already is,
/// else starts the member's engine in a new one with its two threads. The
/// error is one sentence for the caller. REQUIRES: no hub lock held.
Status open_terminal(Hub& hub, const std::string& member_id);

/// open_terminal that, when this call opens the terminal, queues `first` as
/// the program's first input before its pump starts, so a program that ends
/// at once still finds it waiting; true then. False when the terminal was
/// open already (nothing queued). REQUIRES: no hub lock held.
Result<bool> open_terminal_with(Hub& hub, const std::string& member_id, const TerminalInput& first);

/// "Couldn't start <program>: <error>. Is it installed and on your PATH?"
Error err_engine_start(const std::string& program, const std::string& error);

/// The words of an engine text, split at runs of Unicode white space.
std::vector<std::string> engine_words(std::string_view engine);

}  // namespace pelk
