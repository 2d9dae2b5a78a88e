// Stopping a squad member's running agent.
#pragma once

#include <string>

namespace pelk {

class Hub;

/// Stops the member's running agent, resets its breaker streak and lets it
/// back into dispatch after a failed start; does nothing for a member
/// without a session. REQUIRES: no hub lock held.
void stop_member(Hub& hub, const std::string& member_id);

}  // namespace pelk
