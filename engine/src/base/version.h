// The release version that both programs carry.
#pragma once

namespace pelk {

/// "0.2.6": the engine's release version.
const char* engine_version();

}  // namespace pelk
