/*
 * Returns the version string fixed at build time by PELK_VERSION.
 */
#include "base/version.h"

namespace pelk {

const char* engine_version() { return PELK_VERSION; }

}  // namespace pelk
