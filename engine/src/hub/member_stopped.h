// A member that stopped while holding todos in 'doing' hands them back to
// the commander.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace pelk {

class Hub;

/// Puts each of the member's todos still in 'doing' into 'wait' with the
/// question "<name> stopped before finishing this. <reason>", rings the bell
/// for each, and emits "tasks" once when any moved. Never fails.
/// REQUIRES: no hub lock held.
void member_stopped(Hub& hub, const std::string& member_id, const std::string& reason);

}  // namespace pelk
