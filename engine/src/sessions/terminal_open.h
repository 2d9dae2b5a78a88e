// Opening a terminal member's pseudo-terminal with its engine's program.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "hub/session.h"

namespace pelk {

class Hub;

/// Rows and columns of a new terminal.
constexpr unsigned kTerminalRows = 30;
constexpr unsigned kTerminalCols = 100;

/// Makes sure the member's terminal is open: at once when it already is,
/// else starts the member's engine in a new one with its two threads. The
/// error is one sentence for the caller. REQUIRES: no hub lock held.
Status open_terminal(Hub& hub, const std::string& member_id);

/// "Couldn't start <program>: <error>. Is it installed and on your PATH?"
Error err_engine_start(const std::string& program, const std::string& error);

/// The words of an engine text, split at runs of Unicode white space.
std::vector<std::string> engine_words(std::string_view engine);

}  // namespace pelk
