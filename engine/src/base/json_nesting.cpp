// The nesting depth of JSON text, found without parsing it.
#include "base/json.h"

namespace pelk {

// Ignores brackets inside strings by tracking quotes and backslash escapes, so [{"a":"]"}] gives
// 2. A stray closer never drives depth below zero. Once depth passes limit the scan stops,
// returning limit + 1.
int json_nesting(std::string_view text, int limit) {
  int depth = 0, deepest = 0;
  bool in_string = false, escaped = false;
  for (char c : text) {
    if (in_string) {
      if (escaped) escaped = false;
      else if (c == '\\') escaped = true;
      else if (c == '"') in_string = false;
      continue;
    }
    switch (c) {
      case '"': in_string = true; break;
      case '[':
      case '{':
        if (++depth > deepest) {
          deepest = depth;
          if (deepest > limit) return deepest;
        }
        break;
      case ']':
      case '}':
        if (depth > 0) --depth;
        break;
      default: break;
    }
  }
  return deepest;
}

}  // namespace pelk
