#include "sessions/terminal_open.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include "base/agent_process.h"
#include "base/clock.h"
#include "base/process.h"
#include "base/random.h"
#include "base/text.h"
#include "detect/find_program.h"
#include "detect/load_specs.h"
#include "hub/hub.h"
#include "hub/member_state.h"
#include "lanes/shell_rules.h"
#include "sessions/agent_command.h"
#include "sessions/agent_env.h"
#include "sessions/terminal_pump.h"
#include "workspaces/sandbox.h"
#include "workspaces/worktree.h"

namespace pelk {

namespace {

bool has_terminal(Hub& hub, const std::string& member_id) {
  return hub.sessions.with(member_id, [](const Session* s) { return s && s->terminal.has_value(); });
}

}  // namespace

Error err_engine_start(const std::string& program, const std::string& error) {
  return Error("Couldn't start " + program + ": " + error + ". Is it installed and on your PATH?");
}

std::vector<std::string> engine_words(std::string_view engine) {
  auto words = command_words(engine);
  return {words.begin(), words.end()};
}

Status open_terminal(Hub& hub, const std::string& member_id) {
  if (has_terminal(hub, member_id)) return {};
  CrewMember member;
  {
    auto db = hub.lock_db();
    auto m = db->get_member(member_id);
    if (!m) return m.error();
    if (!m->has_value()) return Error("No such squad member.");
    member = std::move(**m);
  }
  if (member.engine == "claude") return Error(member.name + " talks in chat. The shell is for other engines.");
  Island mission;
  {
    auto db = hub.lock_db();
    auto island = db->get_island(member.island_id);
    if (!island) return island.error();
    if (!island->has_value()) return Error("That squad member's mission is gone.");
    mission = std::move(**island);
  }
  Checkout checkout = prepare_checkout(hub, member, mission);
  std::vector<std::string> words = engine_words(member.engine);
  if (words.empty()) return Error("No engine command.");
  std::string program = words[0];
  for (const auto& spec : load_specs(hub.data_dir)) {
    if (spec.id == words[0]) {
      program = spec.bin;
      break;
    }
  }
  std::string token = hub.sessions.with(member_id, [](const Session* s) { return s ? s->token : random_token(); });
  auto env = agent_env(hub, member, token);
  if (!env) return env.error();
  env->emplace_back("TERM", "xterm-256color");

  auto pair = open_pty(kTerminalRows, kTerminalCols);
  if (!pair) return pair.error();
  auto link = TerminalLink::make();
  if (!link) {
    ::close(pair->child_fd);
    return link.error();
  }
  // The program is found before the sandbox is built, so a missing one fails
  // here the same way with the sandbox or without it.
  std::optional<std::string> path = locate_program(program, checkout.path);
  if (!path) {
    ::close(pair->child_fd);
    return err_engine_start(program, std::strerror(ENOENT));
  }
  auto plan = sandbox_args(hub, member, checkout, program, *path, true, *env);
  if (!plan) {
    ::close(pair->child_fd);
    return plan.error();
  }

  SpawnOptions opts;
  set_agent_command(opts, *plan, *path, *env);
  opts.argv.insert(opts.argv.end(), words.begin() + 1, words.end());
  opts.cwd = checkout.path;
  opts.stdin_fd = opts.stdout_fd = opts.stderr_fd = pair->child_fd;
  opts.controlling_terminal = true;
  ignore_sigpipe();
  auto child = spawn_process(opts);
  ::close(pair->child_fd);
  if (!child) return err_engine_start(program, child.error().text);
  auto process = AgentProcess::adopt(child->pid);

  uint64_t generation = next_terminal_generation();
  bool lost_race = hub.sessions.insert_session(member_id, [&](Session& s) {
    // Another open got there first; this program goes again at once.
    if (s.terminal) return true;
    Terminal t;
    t.writer = std::make_shared<TerminalWriter>(*link);
    t.master = pair->master;
    t.last_activity = static_cast<int64_t>(unix_now());
    t.generation = generation;
    s.terminal = std::move(t);
    s.token = token;
    return false;
  });
  if (lost_race) (*link)->close();
  std::weak_ptr<Hub> weak = hub.shared_from_this();
  if (!lost_race) std::thread(pty_watch, weak, member_id, generation, *link).detach();
  std::thread(pty_pump, weak, member_id, program, generation, pair->master, *link, process).detach();
  return {};
}

}  // namespace pelk
