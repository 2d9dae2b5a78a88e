// The hub's side of the sandbox: whether one agent start is sandboxed, and its
// plan from the member's settings, the data folder and the engines' list.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "db/records.h"
#include "lanes/lane.h"
#include "workspaces/sandbox.h"

namespace pelk {

class Hub;

/// True when a member on `lane` starts inside the sandbox, the setting
/// "sandbox" being `setting` (none: its default, on): not on the host lane,
/// the setting not "off", and the sandbox works here.
bool starts_sandboxed(std::optional<Lane> lane, const std::optional<std::string>& setting);

/// Decides whether one agent start is sandboxed and builds its plan: none means
/// run it directly. `program` is the program's full path as found.
/// REQUIRES: db lock NOT held.
Result<std::optional<SandboxLaunch>> sandbox_args(Hub& hub, const CrewMember& member, const Checkout& checkout,
                                                  std::string_view engine_word,
                                                  const std::filesystem::path& program, bool terminal,
                                                  const EnvList& agent_env);

}  // namespace pelk
