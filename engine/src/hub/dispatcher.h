// The hook through which code below the command layer asks for a dispatch.
//
// Handing out free todos is the command layer's work (dispatch_todos), but a
// member's turn or terminal ends down in sessions/, which must not include
// it. The serve code installs the dispatcher next to the run time; a session
// that ends then asks for a run through request_dispatch.
#pragma once

#include <functional>

namespace pelk {

class Hub;

/// Makes `fn` what request_dispatch runs.
void set_dispatcher(Hub& hub, std::function<void(Hub&)> fn);

/// Runs the dispatcher without waiting for it, on the hub's pool for blocking
/// work (else its run time); does nothing when neither or no dispatcher is set.
void request_dispatch(Hub& hub);

}  // namespace pelk
