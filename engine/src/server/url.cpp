/*
 * Splits a request target at its first "?", decodes percent-escapes, and reads a form-encoded
 * query into a map. parse_query runs percent_decode on each name and value with "+" as a space,
 * and keeps the raw text when decoding fails.
 */
#include "server/url.h"

namespace pelk {

namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

Target split_target(std::string_view target) {
  auto q = target.find('?');
  if (q == std::string_view::npos) return {target, {}};
  return {target.substr(0, q), target.substr(q + 1)};
}

std::optional<std::string> percent_decode(std::string_view s, bool plus_is_space) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '+' && plus_is_space) {
      out.push_back(' ');
    } else if (c == '%') {
      // A "%" too near the end reads as -1, so "%4" or a trailing "%" fails instead of reading
      // past the string.
      int hi = i + 1 < s.size() ? hex_value(s[i + 1]) : -1;
      int lo = i + 2 < s.size() ? hex_value(s[i + 2]) : -1;
      if (hi < 0 || lo < 0) return std::nullopt;
      // Example: "%41" gives hi 4 and lo 1, so 4*16+1 = 65, which is 'A'. The i += 2 then skips
      // both hex digits.
      char d = static_cast<char>(hi * 16 + lo);
      if (d == '\0') return std::nullopt;
      out.push_back(d);
      i += 2;
    } else {
      out.push_back(c);
    }
  }
  return out;
}

QueryMap parse_query(std::string_view query) {
  QueryMap m;
  while (!query.empty()) {
    auto amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view{} : query.substr(amp + 1);
    // Empty pairs, as in "a=1&&b=2" or from a trailing "&", are skipped.
    if (pair.empty()) continue;
    auto eq = pair.find('=');
    std::string_view k = pair.substr(0, eq);
    std::string_view v = eq == std::string_view::npos ? std::string_view{} : pair.substr(eq + 1);
    auto key = percent_decode(k, true).value_or(std::string(k));
    auto value = percent_decode(v, true).value_or(std::string(v));
    // emplace leaves an existing key alone, so for "a=1&a=2" the value of a stays "1".
    m.emplace(std::move(key), std::move(value));
  }
  return m;
}

}  // namespace pelk
