// The folders a glob pattern of the Glob tool can search.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace pelk {

/// Appends to `out` the brace expansions of `text` ("{a,b}c" gives "ac" and
/// "bc"; a brace without a comma stands as written, a character after a
/// backslash is never a brace or a comma). False when they would be more
/// than `most`, or the text with braces is too long to expand.
bool expand_braces(std::string_view text, std::vector<std::string>& out, size_t most);

/// The folders the matches of `pattern` can lie under, as path texts: for each
/// of its brace alternatives the fixed folders before its first wildcard, and
/// when ".." follows a wildcard, the lowest folder it can climb to (a wildcard
/// stands for one folder, "**" for none). Relative texts are joined to
/// `search` when it is not empty. A pattern that climbs nowhere out of its
/// search folder gives none. Reads nothing.
std::vector<std::string> glob_pattern_folders(std::string_view pattern, std::string_view search);

}  // namespace pelk
