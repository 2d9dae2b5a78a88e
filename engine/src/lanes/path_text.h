// Path checks on texts that are already canonical, for callers that make the
// folder canonical once and test many paths against it.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace pelk {

/// True when the canonical folder text is a leading run of whole components of `path`.
bool text_is_inside(std::string_view canon_folder, std::string_view path);

/// True when `path` under the canonical folder names a protected file or folder.
bool text_touches_protected(std::string_view canon_folder, std::string_view path);

/// The rest of `path` after `base` (whole components); none when not under it.
std::optional<std::string_view> relative_text(std::string_view path, std::string_view base);

/// Full Unicode lower case (root locale); ASCII text takes a fast path.
std::string unicode_lower(std::string_view text);

}  // namespace pelk
