/*
 * Converts between UTF-8 and code points, and percent-encodes and decodes text. Each
 * percent-encode set is built by adding to a smaller one: c0 control, then query, then special
 * query or path, then userinfo, with fragment also built on c0 control. percent_encode adds a code
 * point to its output, writing each UTF-8 byte as %XX when the given set holds it.
 */
#include "url/url_text.h"

#include "base/text.h"

namespace pelk {

std::u32string code_points(std::string_view s) {
  std::u32string out;
  for (size_t i = 0; i < s.size();) out += next_char(s, i);
  return out;
}

std::string utf8(const std::u32string& s) {
  std::string out;
  for (char32_t c : s) append_utf8(out, c);
  return out;
}

// "Above U+007E" covers DEL and every non-ASCII code point.
bool c0_control_set(char32_t c) { return c < 0x20 || c > 0x7E; }
bool fragment_set(char32_t c) { return c0_control_set(c) || c == ' ' || c == '"' || c == '<' || c == '>' || c == '`'; }
bool query_set(char32_t c) { return c0_control_set(c) || c == ' ' || c == '"' || c == '#' || c == '<' || c == '>'; }
bool special_query_set(char32_t c) { return query_set(c) || c == '\''; }
bool path_set(char32_t c) { return query_set(c) || c == '?' || c == '`' || c == '{' || c == '}'; }
bool userinfo_set(char32_t c) {
  return path_set(c) || c == '/' || c == ':' || c == ';' || c == '=' || c == '@' || (c >= '[' && c <= '^') ||
         c == '|';
}

void percent_encode(std::string& out, char32_t c, bool (*in_set)(char32_t)) {
  if (!in_set(c)) {
    append_utf8(out, c);
    return;
  }
  std::string bytes;
  // Each UTF-8 byte is written in upper-case hex: "é" gives "%C3%A9".
  append_utf8(bytes, c);
  static const char* hex = "0123456789ABCDEF";
  for (unsigned char b : bytes) {
    out += '%';
    out += hex[b >> 4];
    out += hex[b & 15];
  }
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string percent_decode(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    // A "%" without two hex digits after it, as in "%4" or "%zz", is kept as it is.
    if (s[i] == '%' && i + 2 < s.size() && hex_value(s[i + 1]) >= 0 && hex_value(s[i + 2]) >= 0) {
      out += static_cast<char>(hex_value(s[i + 1]) * 16 + hex_value(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

}  // namespace pelk
