// How a fatal error of the engine reads on standard error.
#pragma once

#include <string>

#include "base/result.h"

namespace pelk {

/// "Error: <text>\n", then, when there are causes, an empty line, "Caused by:"
/// and one line per cause (indented alone, numbered when there are several).
std::string format_fatal_error(const Error& e);

}  // namespace pelk
