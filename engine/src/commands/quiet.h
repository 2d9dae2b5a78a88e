// A terminal member shown as gone quiet goes back to rest.
#pragma once

#include <string>

namespace pelk {

class Hub;

/// Sets the member idle / rest / off watch when it is shown "waiting" with
/// the label "gone quiet"; otherwise changes nothing and sends nothing.
/// REQUIRES: neither the db lock nor the sessions lock held.
void clear_quiet(Hub& hub, const std::string& member_id);

}  // namespace pelk
