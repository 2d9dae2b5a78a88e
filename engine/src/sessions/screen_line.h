// The words a terminal program left on its screen, without its escape
// sequences: what the commander is told when it ended at once.
#pragma once

#include <string>
#include <string_view>

namespace pelk {

/// The last line of `output` (or piece after a carriage return) that holds
/// text once escape sequences and control characters are gone; trimmed, and
/// "" when there is none.
std::string last_screen_line(std::string_view output);

}  // namespace pelk
