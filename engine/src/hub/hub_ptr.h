// The hub's handle for code that only passes it on (the servers' headers),
// and its broadcast for code that needs nothing else of it.
#pragma once

#include <memory>

namespace pelk {

class Broadcast;
class Hub;
using HubPtr = std::shared_ptr<Hub>;

/// The hub's event broadcast.
std::shared_ptr<Broadcast> hub_events(const Hub& hub);

}  // namespace pelk
