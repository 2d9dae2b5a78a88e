// The text appended to a Claude Code member's system prompt when its process
// starts: who it is, its access, the radio, the squad and the mission log.
#pragma once

#include <string>
#include <vector>

#include "db/records.h"
#include "roster/roster.h"

namespace pelk {

class Hub;

/// The member's prompt, built from the store and roster as they are now.
/// Never fails; it always fits in one command-line argument.
/// REQUIRES: neither the db lock nor the roster lock held.
std::string system_prompt(Hub& hub, const CrewMember& member, const Island& mission);

/// "<name> (<role>)" for every other member of the member's mission, in hiring order.
std::vector<std::string> squad_list(const std::vector<CrewMember>& crew, const CrewMember& member);

/// "<name> (<job in lower case>: <does>)" for each role, in roster order.
std::vector<std::string> role_lines(const std::vector<Role>& roles);

/// The mission log lines ("- kind: title (detail) [n strike(s)]\n") of the 40
/// newest entries of the mission or of no mission; "- (nothing yet)\n" for none.
std::string log_lines(const std::vector<Json>& log, const std::string& mission_id);

/// The longest prompt handed to Claude Code, in bytes: well below the 131,072
/// bytes one argument may have on Linux.
inline constexpr size_t kMaxPromptBytes = 120000;

}  // namespace pelk
