// The text work of URL parsing: code points, UTF-8, and percent-encoding with
// the WHATWG URL standard's percent-encode sets.
#pragma once

#include <string>
#include <string_view>

#include "base/text.h"  // append_utf8

namespace pelk {

/// The code points of a UTF-8 text; each maximal broken part of a sequence reads as
/// one U+FFFD, as the Encoding standard's UTF-8 decoder reads it.
std::u32string code_points(std::string_view s);

/// The UTF-8 text of some code points.
std::string utf8(const std::u32string& s);

/// The C0 control percent-encode set: C0 controls and everything above U+007E.
bool c0_control_set(char32_t c);
/// The fragment percent-encode set.
bool fragment_set(char32_t c);
/// The query percent-encode set.
bool query_set(char32_t c);
/// The special-query percent-encode set (query and ').
bool special_query_set(char32_t c);
/// The path percent-encode set.
bool path_set(char32_t c);
/// The userinfo percent-encode set.
bool userinfo_set(char32_t c);

/// Appends `c`, percent-encoded (each of its UTF-8 bytes as %XX) when `in_set` holds it.
void percent_encode(std::string& out, char32_t c, bool (*in_set)(char32_t));

/// The value of a hexadecimal digit, or -1.
int hex_value(char c);

/// Turns each %XX of hexadecimal digits into its byte; other "%" stay.
std::string percent_decode(std::string_view s);

}  // namespace pelk
