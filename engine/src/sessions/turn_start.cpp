#include "sessions/turn_start.h"

#include <filesystem>
#include <map>

#include "base/mutex.h"
#include "base/random.h"
#include "base/text.h"
#include "db/queries.h"
#include "hub/blocking_work.h"
#include "hub/hub.h"
#include "hub/member_state.h"
#include "hub/sandbox_args.h"
#include "hub/session_table.h"
#include "sessions/agent_command.h"
#include "sessions/agent_runtime.h"
#include "sessions/chat.h"
#include "sessions/claude_command.h"
#include "sessions/failed_start.h"
#include "sessions/pumps.h"
#include "sessions/system_prompt.h"
#include "sessions/terminal_input.h"

namespace pelk {

namespace {

// One start at a time per member, so two messages that arrive together do
// not both start a process. Taken with no hub lock held; the start takes the
// db, roster and sessions locks under it (the order is in hub/hub.h). A
// member's entry goes when it is fired; a start still running keeps its
// lock alive by its own reference.
Mutex g_start_locks_mutex;
std::map<std::string, std::shared_ptr<Mutex>> g_start_locks GUARDED_BY(g_start_locks_mutex);

std::shared_ptr<Mutex> start_lock(const std::string& member_id) {
  MutexLock g(g_start_locks_mutex);
  auto& p = g_start_locks[member_id];
  if (!p) p = std::make_shared<Mutex>();
  return p;
}

Error err_claude_start(const std::string& why) {
  return Error("Couldn't start claude: " + why + ". Is Claude Code installed and on your PATH?");
}

// True while the member has a process that still takes input: one whose
// input has ended (it ended by itself, not yet noted) takes no more.
bool has_process(Hub& hub, const std::string& member_id) {
  return hub.sessions.with(member_id, [](const Session* s) { return s && s->lines && s->lines->open(); });
}

// What a start is for: a turn, or lines an ended process of the member never took.
enum class StartFor { turn, untaken };

void take_up_untaken(const std::shared_ptr<Hub>& hub, const std::string& member_id, std::vector<std::string> lines);

// Starts the member's Claude Code process and its tasks (turn start's process steps).
Status start_claude(Hub& hub, const CrewMember& member, const Island& mission, StartFor why) {
  std::string prompt = system_prompt(hub, member, mission);

  std::error_code ec;
  std::filesystem::create_directories(hub.data_dir / "agents" / member.id, ec);
  if (ec) return Error(ec.message());

  std::string settings = hook_settings(hook_command(hub.program));
  std::string token = random_token();

  ClaudeArgs ca;
  ca.settings = settings;
  ca.system_prompt = prompt;
  ca.resume = member.session_id;
  ca.model = claude_model_env();

  AgentStart start;
  start.program = "claude";
  start.args = claude_args(ca);
  start.token = token;
  start.streams.pipe_stdin = start.streams.pipe_stdout = start.streams.pipe_stderr = true;
  start.start_error = err_claude_start;
  auto launched = launch_agent(hub, member, mission, std::move(start));
  if (!launched) return launched.error();

  auto proc = AgentProcess::adopt(launched->child.pid);
  proc->resumed = member.session_id;
  // Named, not bound, so the lambda below may use it on every compiler.
  auto made = make_line_queue();
  std::shared_ptr<LineQueue> queue = std::move(made.first);
  LineSender sender = std::move(made.second);

  uint64_t generation;
  {
    // The old handles (if any) leave the Session here and are dropped after
    // the lock, which stops an old process that is still around.
    std::optional<LineSender> old_lines;
    std::optional<StopSender> old_stop;
    generation = hub.sessions.insert_session(member.id, [&](Session& s) {
      s.token = token;
      old_lines = std::move(s.lines);
      old_stop = std::move(s.stop);
      s.lines.emplace(std::move(sender));
      s.stop.emplace(proc);
      s.last_cost = 0;
      s.pending.clear();
      s.refused.clear();
      return ++s.generation;
    });
  }

  ProcessTasks t;
  t.hub = hub.shared_from_this();
  t.member_id = member.id;
  t.member_name = member.name;
  t.work_dir = launched->checkout.path;
  t.generation = generation;
  t.proc = std::move(proc);
  t.lines = std::move(queue);
  t.pipes = launched->child;
  // What a process started for such lines did not take either is told in
  // the chat rather than handed on again.
  if (why == StartFor::turn) {
    t.untaken = [hub = hub.shared_from_this(), id = member.id](std::vector<std::string> lines) {
      post_blocking(*hub, [hub, id, lines = std::move(lines)]() mutable { take_up_untaken(hub, id, std::move(lines)); });
    };
  }
  start_process_tasks(agent_executor(hub), std::move(t));
  return {};
}

// Hands one input line to the member's process, starting one when none takes
// input; the member is then working. REQUIRES: no hub lock held.
Status send_line(Hub& hub, const CrewMember& member, const Island& mission, const std::string& line, StartFor why) {
  // A process that ended between the look and the send refused the line:
  // the second try starts a new one.
  for (int attempt = 0; attempt < 2; ++attempt) {
    {
      std::shared_ptr<Mutex> lock = start_lock(member.id);
      MutexLock start(*lock);
      if (!has_process(hub, member.id)) {
        if (auto st = start_claude(hub, member, mission, why); !st) return st;
      }
    }
    std::optional<LineSender> sender =
        hub.sessions.with(member.id, [](const Session* s) { return s ? s->lines : std::nullopt; });
    if (!sender) return Error(member.name + " isn't running.");
    bool sent = sender->send(line);
    sender.reset();
    if (sent) {
      set_member_state(hub, member.id, MemberStatus::working, StationLabel{"chart", "thinking"});
      return {};
    }
  }
  return Error(member.name + " has gone below. Try again.");
}

// Lines sent to a process of the member that it never took (it ended as they
// came) go to a process of the member, a new one when none runs; the chat
// says so of those that can't. Nothing when the member is gone.
// REQUIRES: no hub lock held.
void take_up_untaken(const std::shared_ptr<Hub>& hub, const std::string& member_id, std::vector<std::string> lines) {
  std::optional<MemberAndMission> read;
  {
    auto db = hub->lock_db();
    auto r = read_member_and_mission(*db, member_id);
    if (!r) return;
    read = std::move(*r);
  }
  for (const auto& line : lines) {
    if (auto st = send_line(*hub, read->member, read->mission, line, StartFor::untaken); !st)
      post_message(*hub, member_id,
                   Json{{"kind", "error"}, {"text", "A message to " + read->member.name + " wasn't taken: " + st.error().text}});
  }
}

}  // namespace

Status run_turn(const TurnRequest& req) {
  Hub& hub = *req.hub;
  CrewMember member;
  Island mission;
  {
    auto db = hub.lock_db();
    auto read = read_member_and_mission(*db, req.member_id, [&](const CrewMember& m) -> Status {
      if (!req.pictures.empty() && m.engine != "claude")
        return Error(m.name + " runs in a terminal, which can't take pictures. Only Claude Code chats can.");
      return {};
    });
    if (!read) return read.error();
    member = std::move(read->member);
    mission = std::move(read->mission);
  }
  bool claude = member.engine == "claude";
  if (req.kind == MessageKind::me && member_tripped(hub, member.id))
    return Error(member.name + " is held by the breaker. Let them carry on, or stop them, first.");
  // The commander's word to a member whose program failed to start lets it
  // back into dispatch; its program is tried again with this message.
  if (req.kind == MessageKind::me) set_start_failed(hub, member.id, false);

  Json body = {{"kind", kind_word(req.kind)}, {"text", req.text}};
  if (!req.pictures.empty()) body["images"] = req.pictures.size();
  post_message(hub, member.id, std::move(body));

  if (req.kind == MessageKind::job || req.kind == MessageKind::me) {
    std::string first = req.text.substr(0, req.text.find('\n'));
    auto db = hub.lock_db();
    if (auto st = set_member_task(*db, member.id, shorten(first, 120)); !st)
      return st.error();
  }

  if (!claude) return type_into_terminal(hub, member, req.text, req.kind);

  return send_line(hub, member, mission, user_line(req.text, req.pictures), StartFor::turn);
}

void forget_start_lock(const std::string& member_id) {
  MutexLock g(g_start_locks_mutex);
  g_start_locks.erase(member_id);
}

size_t start_lock_count() {
  MutexLock g(g_start_locks_mutex);
  return g_start_locks.size();
}

Status wake(const std::shared_ptr<Hub>& hub, const std::string& member_id, const std::string& text,
            MessageKind kind) {
  return run_turn(TurnRequest{hub, member_id, text, kind, {}});
}

}  // namespace pelk
