// The command line and environment of an agent start, with or without the
// sandbox.
#pragma once

#include <optional>
#include <string>

#include "base/process.h"
#include "workspaces/sandbox.h"

namespace pelk {

/// Sets the argument vector and environment of an agent start: "bwrap" with
/// the plan's arguments and the plan's path of the program, in the plan's
/// environment alone; or `program` itself, with `env` laid over the engine's
/// own environment. The agent's own arguments follow.
void set_agent_command(SpawnOptions& opts, const std::optional<SandboxLaunch>& plan, const std::string& program,
                       const EnvList& env);

}  // namespace pelk
