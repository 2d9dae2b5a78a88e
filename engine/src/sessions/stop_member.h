// Stopping a squad member's running agent.
#pragma once

#include <string>

namespace pelk {

class Hub;

/// Stops the member's running agent and resets its breaker streak; does
/// nothing for a member without a session. REQUIRES: sessions lock NOT held.
void stop_member(Hub& hub, const std::string& member_id);

}  // namespace pelk
