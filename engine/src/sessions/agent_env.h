// The environment the engine sets for a squad member's agent process, on top
// of its own (or inside the sandbox's).
#pragma once

#include <string>

#include "base/result.h"
#include "db/records.h"
#include "workspaces/sandbox.h"

namespace pelk {

class Hub;

/// PATH (the engine's folder first), PELK_SOCK, PELK_AGENT, PELK_TOKEN,
/// PYTHONDONTWRITEBYTECODE, the
/// engine's key variables that are set, and for Claude Code its own
/// variables that are set, in that order.
Result<EnvList> agent_env(Hub& hub, const CrewMember& member, const std::string& token);

/// The member's engine word: its engine text up to the first white space.
std::string engine_word(const std::string& engine);

}  // namespace pelk
