// The hub's side of the sandbox: whether one agent start is sandboxed, and its plan.
#include "hub/sandbox_args.h"

#include <cstdlib>

#include "db/db.h"
#include "detect/load_specs.h"
#include "hub/hub.h"
#include "lanes/lane.h"

namespace pelk {
namespace fs = std::filesystem;

namespace {

// The PATH the agent will see: its own environment's, else the engine's.
std::string path_of(const EnvList& agent_env) {
  for (auto it = agent_env.rbegin(); it != agent_env.rend(); ++it)
    if (it->first == "PATH") return it->second;
  const char* p = std::getenv("PATH");
  return p ? p : "";
}

}  // namespace

// sandbox_args below walks the same rule step by step, as it warns when the
// sandbox can't work here; keep the two alike.
bool starts_sandboxed(std::optional<Lane> lane, const std::optional<std::string>& setting) {
  return lane != Lane::Full && !(setting && *setting == "off") && sandbox_ok();
}

Result<std::optional<SandboxLaunch>> sandbox_args(Hub& hub, const CrewMember& member, const Checkout& checkout,
                                                  std::string_view engine_word, const fs::path& program,
                                                  bool terminal, const EnvList& agent_env) {
  auto lane = parse_lane(member.lane);
  if (lane == Lane::Full) return std::optional<SandboxLaunch>();
  std::optional<std::string> setting;
  {
    auto db = hub.lock_db();
    setting = db->get_setting("sandbox");
  }
  if (setting && *setting == "off") return std::optional<SandboxLaunch>();
  if (!sandbox_ok()) {
    hub.toast(member.name + " runs without a sandbox: " + sandbox_why() + ".", "warn");
    return std::optional<SandboxLaunch>();
  }
  const char* home = std::getenv("HOME");
  if (!home) return Error("No HOME, so the sandbox can't be built.");

  SandboxPlan plan;
  plan.engine_word = std::string(engine_word);
  plan.work = checkout.path;
  plan.home = home;
  plan.data_dir = hub.data_dir;
  plan.private_home = hub.data_dir / "agents" / member.id / "home";
  plan.read_only_files = {program, hub.program};
  // A member whose checkout is not the mission's folder works in a tree of
  // its own (the checkout already says so: no need to ask git again).
  std::optional<Island> mission;
  {
    auto db = hub.lock_db();
    if (auto read = db->get_island(checkout.id); read && *read) mission = **read;
  }
  if (mission && checkout.path != mission->path) {
    for (const auto& n : kLinkedFolders) {
      fs::path p = fs::path(mission->path) / n;
      if (dir_inside(mission->path, p)) plan.linked.push_back(p);
    }
    plan.worktree = worktree_admin_dir(mission->path, member.name);
  }
  plan.env = agent_env;
  plan.terminal = terminal;
  plan.writable = lane == Lane::Edit;
  std::vector<std::string> spec_files;
  for (const auto& spec : load_specs(hub.data_dir)) {
    if (spec.id == engine_word || spec.bin == engine_word) {
      spec_files = spec.auth_files;
      break;
    }
  }
  plan.auth_files = auth_files_of(engine_word, std::move(spec_files));

  // A program that can't be followed to its end gets no binds of its own:
  // it fails to start inside as it would outside.
  if (auto reach = reach_program(program, path_of(agent_env))) plan.programs = std::move(*reach);

  auto cmd = sandbox_command(plan);
  if (!cmd) return cmd.error();
  std::string start = plan.programs.empty() ? program.string() : start_path(cmd->args, plan.programs[0]).string();
  return std::optional<SandboxLaunch>(
      SandboxLaunch{std::move(cmd->args), std::move(cmd->fds), std::move(start), sandbox_env(plan)});
}

}  // namespace pelk
