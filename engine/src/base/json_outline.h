// One pass over JSON text that checks it and counts its values without
// building them, for text too large or too hostile to parse whole at once.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace pelk {

/// What one pass over JSON text found.
struct JsonOutline {
  /// True for exactly the texts parse_json reads.
  bool valid = false;
  /// The values at every depth, and the keys of every object.
  size_t values = 0;
  /// For each name asked for: the text of its value in the top-level object
  /// (the last one when the name is there twice), or none.
  std::vector<std::optional<std::string_view>> found;
};

/// Outlines `text`, finding the top-level members named in `names`. Takes time
/// in proportion to the text and no memory beyond `found`.
JsonOutline outline_json(std::string_view text, std::span<const std::string_view> names = {});

}  // namespace pelk
