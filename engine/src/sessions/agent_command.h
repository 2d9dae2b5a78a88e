// The command line and environment of an agent start, with or without the
// sandbox, and the start itself.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/process.h"
#include "base/result.h"
#include "db/records.h"
#include "workspaces/sandbox.h"
#include "workspaces/worktree.h"

namespace pelk {

class Hub;

/// Sets the argument vector and environment of an agent start: "bwrap" with
/// the plan's arguments and the plan's path of the program, in the plan's
/// environment alone, handed the plan's descriptors and scoped away from the
/// abstract sockets around it where the kernel can; or `program` itself, with
/// `env` laid over the engine's own environment. The agent's own arguments
/// follow. The plan's descriptors must stay open until the start.
void set_agent_command(SpawnOptions& opts, const std::optional<SandboxLaunch>& plan, const std::string& program,
                       const EnvList& env);

/// One agent start as its caller describes it.
struct AgentStart {
  std::string program;            // a name on PATH, or a path (from the checkout when relative)
  std::vector<std::string> args;  // the agent's own arguments
  std::string token;              // the member's PELK_TOKEN
  bool terminal = false;          // runs in a pseudo-terminal, which also sets TERM
  SpawnOptions streams;           // the standard streams; the command, environment and folder are set here
  std::function<Error(const std::string& why)> start_error;  // the program is missing or did not start
};

/// A started agent and the checkout it runs in.
struct AgentLaunch {
  Checkout checkout;
  Child child;
};

/// Starts a member's agent: makes the member's checkout ready, finds the
/// program, builds the agent's environment and the sandbox around it, and
/// starts it in the checkout. The error is `start.start_error(why)` when the
/// program is missing or fails to start, "Couldn't start <program>: <fault>."
/// when it is there but can't run (sessions/start_fault.h), else the
/// environment's or the sandbox's own. REQUIRES: no hub lock held.
Result<AgentLaunch> launch_agent(Hub& hub, const CrewMember& member, const Island& mission, AgentStart start);

}  // namespace pelk
