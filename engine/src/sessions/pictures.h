// Pictures pasted into the commander's chat: checked, never decoded, and
// turned into the image blocks of a Claude Code user message.
#pragma once

#include <string>
#include <variant>
#include <vector>

#include "base/json_fwd.h"
#include "base/result.h"

namespace pelk {

/// The image blocks of the "images" argument (none unless it is an array),
/// or the sentence for the first bad picture.
Result<std::vector<Json>> check_picture_count(const Json& images);

/// One picture {"type", "data"} as an image content block, or why not.
Result<Json> check_pictures(const Json& picture);

}  // namespace pelk
