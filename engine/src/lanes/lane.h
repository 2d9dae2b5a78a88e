// A squad member's permission lane: what the judge lets it do without asking.
#pragma once

#include <optional>
#include <string_view>

namespace pelk {

/// Look reads; Edit also writes inside its folder; Full also runs any command.
enum class Lane { Look, Edit, Full };

/// Reads a stored lane word after ASCII upper-casing (no trimming):
/// "READ" -> Look, "WRITE" -> Edit, "HOST" -> Full; anything else gives none.
std::optional<Lane> parse_lane(std::string_view stored);

/// The word a lane is stored as in crew.lane: "READ", "WRITE" or "HOST".
std::string_view lane_stored_word(Lane lane);

/// The word shown for a stored lane: exactly "READ" -> "look", exactly
/// "WRITE" -> "edit", any other text -> "full" (case-sensitive).
std::string_view lane_word(std::string_view stored);

}  // namespace pelk
