#include "base/json_text.h"

#include <charconv>

#include "base/json.h"

namespace pelk {

void append_json_string(std::string& out, std::string_view s) {
  // Printable ASCII other than the quote and the backslash is written as it
  // is; anything else goes through the library's own escaping, so the rules
  // for control characters and broken UTF-8 stay exactly its.
  for (unsigned char c : s) {
    if (c < 0x20 || c > 0x7e || c == '"' || c == '\\') {
      out += dump_json(Json(std::string(s)));
      return;
    }
  }
  out.reserve(out.size() + s.size() + 2);
  out += '"';
  out += s;
  out += '"';
}

void append_json_int(std::string& out, int64_t v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

}  // namespace pelk
