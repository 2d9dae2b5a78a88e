// Turning bytes of unknown encoding into text that can be shown.
#pragma once

#include <string>
#include <string_view>

namespace pelk {

/// `s` with every invalid UTF-8 sequence replaced by U+FFFD.
std::string lossy_utf8(std::string_view s);

}  // namespace pelk
