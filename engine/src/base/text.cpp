/*
 * UTF-8 helpers built on ICU's U8_NEXT and U8_APPEND macros and its character properties. The
 * scanning functions step through text with next_char, so the byte offsets they keep fall on
 * character boundaries. A malformed sequence counts as one replacement character.
 */
#include "base/text.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

namespace pelk {

char32_t next_char(std::string_view s, size_t& i) {
  UChar32 c;
  int32_t pos = static_cast<int32_t>(i);
  U8_NEXT(reinterpret_cast<const uint8_t*>(s.data()), pos, static_cast<int32_t>(s.size()), c);
  i = static_cast<size_t>(pos);
  // U8_NEXT sets c negative on a malformed sequence but still moves pos past it, so the caller
  // always advances.
  return c < 0 ? U'\uFFFD' : static_cast<char32_t>(c);
}

void append_utf8(std::string& out, char32_t c) {
  uint8_t buf[4];
  int32_t n = 0;
  UBool err = false;
  U8_APPEND(buf, n, 4, static_cast<UChar32>(c), err);
  // U8_APPEND flags surrogates and values beyond U+10FFFF; for those, nothing is appended.
  if (err) return;
  out.append(reinterpret_cast<char*>(buf), static_cast<size_t>(n));
}

bool valid_utf8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    UChar32 c;
    int32_t pos = static_cast<int32_t>(i);
    U8_NEXT(reinterpret_cast<const uint8_t*>(s.data()), pos, static_cast<int32_t>(s.size()), c);
    if (c < 0) return false;
    i = static_cast<size_t>(pos);
  }
  return true;
}

size_t char_count(std::string_view s) {
  size_t n = 0, i = 0;
  while (i < s.size()) {
    next_char(s, i);
    ++n;
  }
  return n;
}

std::string first_chars(std::string_view s, size_t n) {
  size_t i = 0, k = 0;
  while (i < s.size() && k < n) {
    next_char(s, i);
    ++k;
  }
  // i stops on a character boundary, so the cut never splits a multi-byte character.
  return std::string(s.substr(0, i));
}

bool is_unicode_space(char32_t c) { return u_isUWhiteSpace(static_cast<UChar32>(c)); }

bool is_unicode_alnum(char32_t c) {
  // The Alphabetic property covers vowel signs and other marks that belong to
  // words; letters alone (u_isalnum) would refuse most of the world's scripts.
  if (u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_ALPHABETIC)) return true;
  int8_t cat = u_charType(static_cast<UChar32>(c));
  return cat == U_DECIMAL_DIGIT_NUMBER || cat == U_LETTER_NUMBER || cat == U_OTHER_NUMBER;
}

std::string_view trim(std::string_view s) {
  size_t start = 0;
  while (start < s.size()) {
    size_t j = start;
    char32_t c = next_char(s, j);
    if (!is_unicode_space(c)) break;
    start = j;
  }
  size_t end = s.size();
  while (end > start) {
    // Step back to the start of the previous character.
    size_t j = end - 1;
    while (j > start && (static_cast<uint8_t>(s[j]) & 0xC0) == 0x80) --j;
    size_t k = j;
    char32_t c = next_char(s, k);
    if (!is_unicode_space(c)) break;
    end = j;
  }
  return s.substr(start, end - start);
}

std::vector<std::string_view> split_at_any(std::string_view s, std::string_view separators) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < s.size()) {
    size_t j = s.find_first_of(separators, i);
    if (j == std::string_view::npos) j = s.size();
    if (j > i) out.push_back(s.substr(i, j - i));
    // Skipping one past the separator, together with the j > i check, drops empty pieces: "a,,b"
    // split at "," gives "a" and "b".
    i = j + 1;
  }
  return out;
}

std::string shorten(std::string_view s, size_t limit) {
  std::string_view t = trim(s);
  if (char_count(t) <= limit) return std::string(t);
  // Example: "  hello world " with limit 5 trims to 11 characters and returns "hello…".
  return first_chars(t, limit) + "\u2026";
}

std::string ascii_upper(std::string_view s) {
  std::string r(s);
  for (auto& ch : r)
    if (ch >= 'a' && ch <= 'z') ch = static_cast<char>(ch - 32);
  return r;
}

std::string ascii_lower(std::string_view s) {
  std::string r(s);
  for (auto& ch : r)
    if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch + 32);
  return r;
}

std::optional<uint16_t> parse_port(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  uint32_t n = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + static_cast<uint32_t>(c - '0');
    // The check after each digit keeps n from overflowing on long input. "+0080" gives 80, while
    // "65536" is refused at its last digit.
    if (n > 65535) return std::nullopt;
  }
  return static_cast<uint16_t>(n);
}

}  // namespace pelk
