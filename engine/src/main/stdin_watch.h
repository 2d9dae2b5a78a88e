// The lifeline: the engine stops in order when its standard input ends.
#pragma once

#include <memory>

#include "main/serve_options.h"

namespace pelk {

/// Body of a plain thread: reads standard input until it ends or fails, then
/// sends once on `shutdown`.
void stdin_watch(std::shared_ptr<ShutdownSignal> shutdown);

}  // namespace pelk
