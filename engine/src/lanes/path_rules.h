// Where a path from a tool call really leads, and what it may touch.
//
// Paths are POSIX paths: absolute means a leading "/", components are split
// at "/" only (a backslash is an ordinary byte), and the canonical form is the
// real path with every symbolic link resolved. Nothing is cached.
#pragma once

#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace pelk {

/// Where a path given by a tool call leads: joined to `folder` when relative,
/// the existing part made canonical and the names that do not exist yet kept
/// as written. None when it cannot be resolved.
std::optional<std::filesystem::path> resolve_tool_path(const std::filesystem::path& folder,
                                                       std::string_view text);

/// The canonical form of an existing path; none when it cannot be made.
std::optional<std::string> canonical_text(const std::filesystem::path& path);

/// True when the canonical folder is a leading run of whole components of
/// `path` (the folder itself counts). False when the folder is not canonical-able.
bool path_is_inside(const std::filesystem::path& folder, const std::filesystem::path& path);

/// True when `path`, taken under the canonical folder, names a file or folder
/// that steers the crew (agent settings, hooks, MCP servers, git internals).
bool touches_protected(const std::filesystem::path& folder, const std::filesystem::path& path);

/// The rest of `path` after `base` when `base` is a leading run of its
/// components; none otherwise.
std::optional<std::filesystem::path> relative_path(const std::filesystem::path& path,
                                                   const std::filesystem::path& base);

/// The host of a URL, lower-cased, without user, port and trailing dots;
/// none when the text has no "://" or an empty host.
std::optional<std::string> url_host(std::string_view url);

/// The word after its last slash or backslash, without a final ".exe"/".EXE".
std::string program_name(std::string_view word);

/// Names sought in the lower-cased text of a shell command.
extern const std::span<const std::string_view> PROTECTED_NAMES;

/// True when the command, lower-cased (full Unicode), holds a protected name,
/// or a word that names the repository's folder ".git" itself.
bool command_touches_protected(std::string_view command);

}  // namespace pelk
