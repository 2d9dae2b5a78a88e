/*
 * Starts a non-chat agent engine on a fresh pseudo-terminal and attaches it to the member's
 * Session. open_terminal_with reads the member and mission, resolves the engine's first word
 * through the loaded specs, opens the pty, queues the first input on a new TerminalLink, launches
 * the process on the pty's child side and then installs the Terminal under the sessions lock.
 * Detached pty_watch and pty_pump threads carry on, holding the hub weakly and keyed by the
 * terminal's generation. The result is true only when this call installed the terminal.
 */
#include "sessions/terminal_open.h"

#include <unistd.h>

#include <thread>

#include "base/agent_process.h"
#include "base/clock.h"
#include "base/find_program.h"
#include "base/process.h"
#include "base/random.h"
#include "base/text.h"
#include "db/queries.h"
#include "detect/load_specs.h"
#include "hub/checkout.h"
#include "hub/hub.h"
#include "hub/member_state.h"
#include "hub/sandbox_args.h"
#include "hub/session_table.h"
#include "lanes/shell_rules.h"
#include "sessions/agent_command.h"
#include "sessions/agent_env.h"
#include "sessions/terminal_pump.h"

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
  auto opened = open_terminal_with(hub, member_id, {});
  if (!opened) return opened.error();
  return {};
}

Result<bool> open_terminal_with(Hub& hub, const std::string& member_id, const TerminalInput& first) {
  // A quick check only: another open can still win between here and insert_session, which checks
  // again.
  if (has_terminal(hub, member_id)) return false;
  CrewMember member;
  Island mission;
  {
    auto db = hub.lock_db();
    auto read = read_member_and_mission(*db, member_id, [](const CrewMember& m) -> Status {
      // Chat members ("claude") are refused before anything is opened.
      if (m.engine == "claude") return Error(m.name + " talks in chat. The shell is for other engines.");
      return {};
    });
    if (!read) return read.error();
    member = std::move(read->member);
    mission = std::move(read->mission);
  }
  std::vector<std::string> words = engine_words(member.engine);
  if (words.empty()) return Error("No engine command.");
  std::string program = words[0];
  // The first spec whose id matches the first word supplies the program file; with no match the
  // word itself is run.
  for (const auto& spec : load_specs(hub.data_dir)) {
    if (spec.id == words[0]) {
      program = spec.bin;
      break;
    }
  }
  // An existing Session's token is reused; without a Session a new random token is made.
  std::string token = hub.sessions.with(member_id, [](const Session* s) { return s ? s->token : random_token(); });

  auto pair = open_pty(kTerminalRows, kTerminalCols);
  if (!pair) return pair.error();
  auto link = TerminalLink::make();
  // The first input is queued on the link before the launch, so it is waiting before the program
  // can end.
  Status queued = link ? (*link)->push(first.bytes, first.job) : Status(link.error());
  if (!queued) {
    ::close(pair->child_fd);
    return queued.error();
  }
  AgentStart start;
  start.program = program;
  start.args.assign(words.begin() + 1, words.end());
  start.token = token;
  start.terminal = true;
  start.streams.stdin_fd = start.streams.stdout_fd = start.streams.stderr_fd = pair->child_fd;
  start.streams.controlling_terminal = true;
  start.start_error = [&program](const std::string& why) { return err_engine_start(program, why); };
  auto launched = launch_agent(hub, member, mission, std::move(start));
  ::close(pair->child_fd);
  if (!launched) return launched.error();
  auto process = AgentProcess::adopt(launched->child.pid);

  // The generation is taken after the launch and stored with the Terminal, and both threads get it
  // to tell this terminal from a later one.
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
    if (first.then) first.then(s);
    return false;
  });
  // A losing open closes its link and starts no watch; its pump still runs so the extra program
  // ends.
  if (lost_race) (*link)->close();
  std::weak_ptr<Hub> weak = hub.shared_from_this();
  if (!lost_race) std::thread(pty_watch, weak, member_id, generation, *link).detach();
  std::thread(pty_pump, weak, member_id, program, generation, pair->master, *link, process).detach();
  // False both when a terminal already existed and when this open lost the race.
  return !lost_race;
}

}  // namespace pelk
