#include "sessions/agent_command.h"

namespace pelk {

void set_agent_command(SpawnOptions& opts, const std::optional<SandboxLaunch>& plan, const std::string& program,
                       const EnvList& env) {
  opts.argv.clear();
  if (plan) {
    opts.argv.push_back("bwrap");
    opts.argv.insert(opts.argv.end(), plan->args.begin(), plan->args.end());
    opts.argv.push_back(plan->program);
    std::map<std::string, std::string> vars;
    for (const auto& [k, v] : plan->env) vars[k] = v;
    opts.env = environment_list(vars);
    return;
  }
  opts.argv.push_back(program);
  auto vars = environment_map();
  for (const auto& [k, v] : env) vars[k] = v;
  opts.env = environment_list(vars);
}

}  // namespace pelk
