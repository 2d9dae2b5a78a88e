// The "state" reply: the whole state a web client needs, in one read.
#pragma once

#include <string>

#include "base/json_fwd.h"
#include "base/result.h"

namespace pelk {

class Hub;

/// The whole state a web client needs (the reply of "state") as JSON text;
/// fails only with the text of a store read. REQUIRES: no hub lock held.
Result<std::string> snapshot_text(Hub& hub);

/// The same state read back as a tree. REQUIRES: no hub lock held.
Result<Json> snapshot(Hub& hub);

}  // namespace pelk
