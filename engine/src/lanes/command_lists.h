// Which shell calls the look and edit lanes run without asking, and what an
// answer of "always" to a shell question is worth.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "lanes/grant.h"

namespace pelk {

/// What the edit and the look lane run without asking, and the programs that
/// run code given to them.
extern const std::span<const std::string_view> EDIT_COMMANDS;
extern const std::span<const std::string_view> LOOK_COMMANDS;
extern const std::span<const std::string_view> INTERPRETERS;

/// Takes the harmless redirections " 2>/dev/null" and " 2>&1" out of a
/// command, each only where it ends a word.
std::string drop_harmless_redirects(std::string_view command);

/// True when the command may run without asking on the lane whose list is given.
bool command_allowed(std::string_view command, std::span<const std::string_view> list);

/// True when the masked command is present, plain and the engine's radio:
/// "pelk" alone or followed by todo, crew, order, squad or bottle.
bool is_radio_command(std::optional<std::string_view> masked);

/// True when one of the grants covers the trimmed command; `paths_ok` is what
/// command_paths_ok says of it (false when it could not be masked).
bool command_grant_matches(const std::vector<Grant>& grants, std::string_view command,
                           std::optional<std::string_view> masked, bool paths_ok);

/// The grant offered with a question about an unlisted shell command.
Grant offer_command_grant(std::string_view command);

/// True when the word holds a character other than ASCII letters, digits, '-'.
bool word_has_other_chars(std::string_view word);

}  // namespace pelk
