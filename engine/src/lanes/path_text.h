// Path checks on texts that are already canonical, for callers that make the
// folder canonical once and test many paths against it.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace pelk {

/// As resolve_tool_path, giving the resolved path as text. `known`, when
/// given, is set to the length of its leading part that exists and was made
/// canonical (the names after it do not exist yet).
std::optional<std::string> resolve_tool_text(const std::filesystem::path& folder,
                                             std::string_view text, size_t* known = nullptr);

/// The canonical form of `folder`, knowing `canonical`, an existing path made
/// canonical a moment ago: every leading run of a canonical path is canonical
/// itself, so when the folder's text is one of its runs, it is its own
/// canonical form and no system call is made. Otherwise the folder is made
/// canonical as usual.
std::optional<std::string> canonical_folder_near(const std::filesystem::path& folder,
                                                 std::string_view canonical);

/// True when the canonical folder text is a leading run of whole components of `path`.
bool text_is_inside(std::string_view canon_folder, std::string_view path);

/// True when `path` under the canonical folder names a protected file or folder.
bool text_touches_protected(std::string_view canon_folder, std::string_view path);

/// The rest of `path` after `base` (whole components); none when not under it.
std::optional<std::string_view> relative_text(std::string_view path, std::string_view base);

/// Full Unicode lower case (root locale); ASCII text takes a fast path.
std::string unicode_lower(std::string_view text);

}  // namespace pelk
