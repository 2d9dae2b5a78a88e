/*
 * Copies valid UTF-8 unchanged; otherwise it rebuilds the text character by character with the
 * helpers of base/text.h.
 */
#include "base/lossy_utf8.h"

#include "base/text.h"

namespace pelk {

std::string lossy_utf8(std::string_view s) {
  if (valid_utf8(s)) return std::string(s);
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) append_utf8(out, next_char(s, i));
  return out;
}

}  // namespace pelk
