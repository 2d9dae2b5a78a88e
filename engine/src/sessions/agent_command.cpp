#include "sessions/agent_command.h"

#include <cerrno>
#include <cstring>
#include <iterator>
#include <map>

#include "base/agent_process.h"
#include "base/child_reaper.h"
#include "base/find_program.h"
#include "hub/checkout.h"
#include "hub/hub.h"
#include "hub/sandbox_args.h"
#include "lanes/lane.h"
#include "sessions/agent_env.h"
#include "sessions/start_fault.h"
#include "workspaces/tree_writers.h"

namespace pelk {

void set_agent_command(SpawnOptions& opts, const std::optional<SandboxLaunch>& plan, const std::string& program,
                       const EnvList& env) {
  opts.argv.clear();
  if (plan) {
    opts.argv.push_back(bwrap_program());
    opts.argv.insert(opts.argv.end(), plan->args.begin(), plan->args.end());
    opts.argv.push_back(plan->program);
    std::map<std::string, std::string> vars;
    for (const auto& [k, v] : plan->env) vars[k] = v;
    opts.env = environment_list(vars);
    if (plan->fds) opts.keep_fds = plan->fds->fds;
    opts.scope_abstract_sockets = sandbox_scopes_sockets();
    return;
  }
  opts.argv.push_back(program);
  auto vars = environment_map();
  for (const auto& [k, v] : env) vars[k] = v;
  opts.env = environment_list(vars);
}

Result<AgentLaunch> launch_agent(Hub& hub, const CrewMember& member, const Island& mission, AgentStart start) {
  auto prepared = prepare_checkout(hub, member, mission);
  if (!prepared) return prepared.error();
  Checkout checkout = std::move(*prepared);
  // The program is found before the sandbox is built, so a missing one fails
  // here the same way with the sandbox or without it.
  std::optional<std::string> path = locate_program(start.program, checkout.path);
  // A program that is there but can't run says what it lacks, rather than
  // the kernel's "No such file or directory" (or bwrap's, inside the sandbox).
  if (auto fault = start_fault(start.program, path, checkout.path))
    return Error("Couldn't start " + start.program + ": " + *fault + ".");
  if (!path) return start.start_error(std::strerror(ENOENT));
  auto env = agent_env(hub, member, start.token);
  if (!env) return env.error();
  if (start.terminal) env->emplace_back("TERM", "xterm-256color");
  auto plan = sandbox_args(hub, member, checkout, start.program, *path, start.terminal, *env);
  if (!plan) return plan.error();

  SpawnOptions& opts = start.streams;
  set_agent_command(opts, *plan, *path, *env);
  opts.argv.insert(opts.argv.end(), std::make_move_iterator(start.args.begin()),
                   std::make_move_iterator(start.args.end()));
  // Without the sandbox the agent runs below a parent that reaps what its
  // commands leave (bwrap does it inside the sandbox), and that ends all of
  // it when the engine ends, as bwrap's --die-with-parent does.
  if (!*plan) {
    opts.argv = reaped_command(hub.program.string(), std::move(opts.argv));
    opts.die_with_parent = true;
    opts.death_signal = kReaperDeathSignal;
  }
  opts.cwd = checkout.path;
  // What the agent starts stays in its tree while it runs, so that stopping
  // it can end all of it.
  opts.subreaper = true;
  ignore_sigpipe();
  // A sandboxed member that writes its checkout is held still whenever the
  // engine's own git works there (workspaces/tree_writers.h).
  const bool writes = *plan && parse_lane(member.lane) == Lane::Edit;
  auto child = writes ? start_tree_writer(checkout.path, [&] { return spawn_process(opts); }) : spawn_process(opts);
  if (!child) return start.start_error(child.error().text);
  return AgentLaunch{std::move(checkout), *child};
}

}  // namespace pelk
