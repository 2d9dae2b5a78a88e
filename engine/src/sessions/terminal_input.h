// Typing a message into a terminal member's pseudo-terminal.
#pragma once

#include <string>

#include "base/result.h"
#include "db/records.h"

namespace pelk {

class Hub;

/// Opens the member's terminal when needed, types `text` and a carriage
/// return into it and marks the member working. REQUIRES: no hub lock held.
Status type_into_terminal(Hub& hub, const CrewMember& member, const std::string& text);

}  // namespace pelk
