#include "sessions/screen_line.h"

#include "base/text.h"

namespace pelk {

namespace {

// Skips the escape sequence that starts at out[i] (an ESC); gives the index
// after it. CSI ends at a byte from 0x40 to 0x7e; OSC, DCS and the like at
// BEL or ESC \; any other is ESC and one byte.
size_t skip_escape(std::string_view s, size_t i) {
  if (i + 1 >= s.size()) return s.size();
  char kind = s[i + 1];
  if (kind == '[') {
    size_t j = i + 2;
    while (j < s.size() && !(s[j] >= 0x40 && s[j] <= 0x7e)) ++j;
    return j < s.size() ? j + 1 : j;
  }
  if (kind == ']' || kind == 'P' || kind == '_' || kind == '^' || kind == 'X') {
    for (size_t j = i + 2; j < s.size(); ++j) {
      if (s[j] == '\a') return j + 1;
      if (s[j] == '\x1b' && j + 1 < s.size() && s[j + 1] == '\\') return j + 2;
    }
    return s.size();
  }
  return i + 2;
}

}  // namespace

std::string last_screen_line(std::string_view output) {
  std::string last, line;
  auto end_line = [&] {
    std::string_view t = trim(line);
    if (!t.empty()) last = std::string(t);
    line.clear();
  };
  for (size_t i = 0; i < output.size();) {
    unsigned char c = static_cast<unsigned char>(output[i]);
    if (c == 0x1b) {
      i = skip_escape(output, i);
      continue;
    }
    if (c == '\n' || c == '\r') {
      // Text after a carriage return writes over the line: each piece counts as one.
      end_line();
    } else if (c >= 0x20 && c != 0x7f) {
      line += static_cast<char>(c);
    } else if (c == '\t') {
      line += ' ';
    }
    ++i;
  }
  end_line();
  return last;
}

}  // namespace pelk
