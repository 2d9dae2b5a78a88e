// Text helpers that follow Unicode rules: characters are code points, not bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pelk {

/// True when `s` is well-formed UTF-8.
bool valid_utf8(std::string_view s);

/// Number of Unicode characters (code points) in UTF-8 text.
size_t char_count(std::string_view s);

/// The first `n` characters of UTF-8 text (all of it when shorter).
std::string first_chars(std::string_view s, size_t n);

/// True for a character with the Unicode White_Space property.
bool is_unicode_space(char32_t c);

/// True for a letter or digit of any script: the Unicode Alphabetic property,
/// or a number of general category Nd, Nl or No.
bool is_unicode_alnum(char32_t c);

/// Trims Unicode white space at both ends.
std::string_view trim(std::string_view s);

/// The non-empty pieces of `s` between any of the bytes of `separators`.
std::vector<std::string_view> split_at_any(std::string_view s, std::string_view separators);

/// Trims, then keeps `limit` characters and appends "…" when the text was longer.
std::string shorten(std::string_view s, size_t limit);

/// A decimal port ("+" allowed, leading zeros allowed, at most 65535); none otherwise.
std::optional<uint16_t> parse_port(std::string_view text);

/// ASCII-only case mapping; other bytes are kept.
std::string ascii_upper(std::string_view s);
std::string ascii_lower(std::string_view s);

/// Decodes one UTF-8 character at `i` and advances it; invalid bytes give U+FFFD.
char32_t next_char(std::string_view s, size_t& i);

/// Appends the UTF-8 form of one character.
void append_utf8(std::string& out, char32_t c);

}  // namespace pelk
