// The engine's usage text.
#pragma once

#include <string_view>

namespace pelk {

/// The two-line usage text, each line ended by a line feed.
std::string_view usage_text();

}  // namespace pelk
