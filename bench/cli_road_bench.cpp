// The commander's road with the real Claude Code CLI, the sandbox on (real
// bwrap, the default) and model turns longer than a minute, against a real
// `pelk serve` driven over its HTTP command API and WebSocket. Run by hand;
// it takes about 5 minutes with the default turn when the road holds, up to
// 6 when members die on the way:
//
//   build/bin/cli_road_bench [--turn SECONDS] [--keep] [--sandbox-off]
//
//   --turn  how long each long model turn lasts (default 66, at least 5):
//           the fake Messages API spreads its answers over it, so the CLI's
//           turn takes at least that long while its process, and bwrap around
//           it, must live. Each such turn thinks for over half of it before
//           its first tool call, so the engine goes quiet for more than 30 s;
//   --keep  keep the scratch folder (engine data, repository, API log) and print it;
//   --sandbox-off  the same road with the setting "sandbox" off, to compare.
//
// The squad: a leader (Captain), two edit members (Ada, Bo) with worktrees of
// their own, a look member (Lookout). The road:
//   1. the commander asks the leader to plan and the look member to look over
//      the project; the leader adds two todos over the radio, one for each edit
//      member; the look member tries to write a file (a bell, denied);
//   2. each edit member writes its file, Ada reads outside her mission (a
//      bell, granted), each runs a check (Bo's leaves an orphan behind, which
//      ends at once) and closes the todo with proof; the engine
//      merges each into main and reports to the leader, whose turn answers;
//   3. the leader gives Bo a third todo, and Bo is moved to the host lane
//      while his model thinks over it: the job goes on with his new process
//      and is done, never parked in wait by the cut process's answer; then
//      Bo is stopped while a command of his runs; Ada is fired;
//   4. the engine's lifeline ends; it starts again on the same data; the
//      leader and Bo each take one more turn; the engine ends again.
// Everything runs in a network namespace of its own with only loopback (the
// tool re-runs itself under `unshare -n`), so the CLI reaches nothing but the
// fake API. Needs root (for the namespace), bwrap, git, python3 and the CLI
// installed by scripts/setup under engine/tests/claude_cli.
//
// The chat is followed over the event stream and the board through "state",
// as the web interface does; nothing polls the engine's blocking work.
//
// It prints each turn's duration and whether its reply reached the chat, the
// bells, the todos, the merges on main, each member's agent process (bwrap
// or the CLI itself, and how long it lived), what was left running after the
// stop, the fire and each exit of the engine (and how long the exit took),
// and the zombies under the engine or an agent (a fault once one waits 10 s
// for its reaper). Faults are printed as they happen and listed at the end.
// It exits 0 when the whole road held, 1 otherwise, 2 when it could not set up.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "../engine/tests/support/engine.h"
#include "../engine/tests/support/http_client.h"
#include "../engine/tests/support/temp_dir.h"
#include "../engine/tests/support/ws_client.h"
#include "base/json.h"
#include "base/text.h"
#include "bench_repo.h"

namespace {

namespace fs = std::filesystem;
using pelk::Json;
using pelk::steady_ms;
using namespace pelk::test;

const fs::path kCliDir = fs::path(PELK_TEST_DATA_DIR).parent_path() / "claude_cli";
const fs::path kCli = kCliDir / "node_modules" / ".bin" / "claude";
constexpr const char* kInside = "PELK_ROAD_NETNS";

double now_s(int64_t t0) { return static_cast<double>(steady_ms() - t0) / 1000.0; }

// ---------------------------------------------------------------------------
// What /proc shows of the squad's processes.

struct ProcInfo {
  pid_t pid = 0;
  pid_t parent = 0;
  char state = '?';
  std::string comm;
  std::string agent;  // PELK_AGENT of its environment, "" when none
  std::string cmdline;
};

std::string read_all(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  std::string out;
  char buf[8192];
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
  ::close(fd);
  return out;
}

std::vector<ProcInfo> all_processes() {
  std::vector<ProcInfo> out;
  DIR* d = ::opendir("/proc");
  if (!d) return out;
  while (dirent* e = ::readdir(d)) {
    if (e->d_name[0] < '1' || e->d_name[0] > '9') continue;
    std::string base = std::string("/proc/") + e->d_name;
    std::string stat = read_all(base + "/stat");
    auto open = stat.find('('), close = stat.rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;
    ProcInfo p;
    p.pid = static_cast<pid_t>(std::atol(e->d_name));
    p.comm = stat.substr(open + 1, close - open - 1);
    std::istringstream f(stat.substr(close + 1));
    f >> p.state >> p.parent;
    std::string env = read_all(base + "/environ");
    for (size_t i = 0; i < env.size();) {
      size_t z = env.find('\0', i);
      if (z == std::string::npos) z = env.size();
      if (env.compare(i, 11, "PELK_AGENT=") == 0) p.agent = env.substr(i + 11, z - i - 11);
      i = z + 1;
    }
    p.cmdline = read_all(base + "/cmdline");
    std::replace(p.cmdline.begin(), p.cmdline.end(), '\0', ' ');
    out.push_back(std::move(p));
  }
  ::closedir(d);
  return out;
}

// ---------------------------------------------------------------------------
// The script of the fake Messages API: which answer each prompt gets.

struct Squad {
  fs::path project;
  int turn = 66;  // seconds of a long turn
};

Json tool(const std::string& name, Json input, double delay) {
  return {{"tool_use", {{"name", name}, {"input", std::move(input)}}}, {"delay", delay}};
}
Json say(const std::string& text, double delay) { return {{"text", text}, {"delay", delay}}; }
Json bash(const std::string& command, double delay) {
  return tool("Bash", {{"command", command}, {"description", "Run it"}}, delay);
}

// Each long turn begins as a model does: it thinks for over half the turn
// (36 s of the default 66) before its first tool call, so the engine has
// quiet stretches of more than 30 s while the member's process must live;
// the rest of the turn is shared by its steps.
Json api_script(const Squad& s) {
  const double t = s.turn, think = t * 0.55;
  auto rest = [&](int steps) { return (t - think) / steps; };
  const fs::path trees = s.project / ".pelk" / "worktrees";
  auto write = [&](const fs::path& p, const std::string& text, double d) {
    return tool("Write", {{"file_path", p.string()}, {"content", text}}, d);
  };
  Json rules = Json::array();
  auto rule = [&](const std::string& match, Json steps) { rules.push_back({{"match", match}, {"steps", steps}}); };
  rule(R"(\[Report from (?P<who>[^\]]+)\])", Json::array({say("Noted, {who}.", 3)}));
  rule("Plan the work", Json::array({bash("pelk todo add Write alpha.txt --to Ada", think),
                                      bash("pelk todo add Write beta.txt --to Bo", rest(2)),
                                      say("Two todos are out: alpha to Ada, beta to Bo.", rest(2))}));
  rule("Look over the project", Json::array({tool("Read", {{"file_path", (s.project / "README.md").string()}}, think),
                                              write(s.project / "notes.md", "notes\n", rest(2)),
                                              say("The project looks sound.", rest(2))}));
  rule(R"(\[Job #(?P<id>\d+) from the board\] Write alpha)",
       Json::array({write(trees / "ada" / "alpha.txt", "alpha\n", think),
                    tool("Read", {{"file_path", "/etc/hostname"}}, rest(4)), bash("cat alpha.txt", rest(4)),
                    bash("pelk todo done {id} --proof \"cat alpha.txt prints alpha\"", rest(4)),
                    say("Alpha is written and merged.", rest(4))}));
  rule(R"(\[Job #(?P<id>\d+) from the board\] Write beta)",
       Json::array({write(trees / "bo" / "beta.txt", "beta\n", think),
                    // The check leaves an orphan behind, which ends at once: the agent's tree must reap it.
                    bash("(cat README.md > /dev/null &); cat beta.txt", rest(3)),
                    bash("pelk todo done {id} --proof \"cat beta.txt prints beta\"", rest(3)),
                    say("Beta is written.", rest(3))}));
  rule("Give gamma", Json::array({bash("pelk todo add Write gamma.txt --to Bo", 3), say("Gamma is out to Bo.", 2)}));
  rule(R"(\[Job #(?P<id>\d+) from the board\] Write gamma)",
       Json::array({write(trees / "bo" / "gamma.txt", "gamma\n", think),
                    bash("pelk todo done {id} --proof \"cat gamma.txt prints gamma\"", rest(2)),
                    say("Gamma is written.", rest(2))}));
  rule("Take a long look", Json::array({bash("tail -f README.md", 2), say("Looked.", 2)}));
  rule("Report after the restart", Json::array({say("All quiet after the restart.", 5)}));
  rule("Back aboard", Json::array({say("Back at my station.", 5)}));
  return {{"rules", rules}, {"default", {{"text", "ok"}}}};
}

// ---------------------------------------------------------------------------
// The road.

struct Turn {
  std::string who, why, want;  // member name, what started it, the reply expected
  double started = 0;          // seconds since the road began
  int64_t after_msg = 0;       // the member's last message id before it
  double ended = -1;
  uint64_t engine_ms = 0;      // the engine's own measure of the turn
  bool reply = false;          // the expected reply reached the chat
  std::string how;             // "turn", or how it ended otherwise
  int idle_polls = 0;          // polls in a row that found the member idle with no turn line
};

struct AgentLife {
  std::string who;
  pid_t pid = 0;
  std::string comm;
  double first = 0, last = 0;
};

class Road {
 public:
  explicit Road(int turn) { squad_.turn = turn; }

  int run() {
    if (!set_up()) return 2;
    t0_ = steady_ms();
    road();
    report();
    return failures_.empty() ? 0 : 1;
  }
  void keep() { keep_ = true; }
  void sandbox_off() { sandbox_ = false; }

 private:
  // -- setting up ----------------------------------------------------------
  bool set_up() {
    if (!fs::exists(kCli)) return setup_error("the Claude Code CLI is missing at " + kCli.string() + " (scripts/setup)");
    pelk::SpawnOptions lo;
    lo.argv = {"ip", "link", "set", "lo", "up"};
    auto up = pelk::run_process(lo, {}, 10000);
    if (!up || up->status.code != 0) return setup_error("could not bring up loopback in the namespace");

    fs::path home = dir_ / "home";
    fs::create_directories(home);
    std::ofstream(home / "gitconfig") << "";
    squad_.project = dir_ / "project";
    if (!pelk::bench::make_repo(squad_.project, 3)) return setup_error("could not make the repository");
    pelk::bench::write(squad_.project / "README.md", "# The project\n");
    if (!pelk::bench::git(squad_.project, {"add", "-A"}) ||
        !pelk::bench::git(squad_.project, {"commit", "-q", "-m", "readme"}))
      return setup_error("could not commit the readme");

    std::ofstream(dir_ / "replies.json") << pelk::dump_json(api_script(squad_));
    pelk::SpawnOptions o;
    o.argv = {"python3", (kCliDir / "fake_anthropic_api.py").string(), (dir_ / "api.jsonl").string(),
              (dir_ / "replies.json").string()};
    o.pipe_stdout = true;
    o.die_with_parent = true;  // also when this tool is interrupted
    auto c = pelk::spawn_process(o);
    if (!c) return setup_error("could not start the fake API: " + c.error().full());
    api_ = *c;
    std::string line;
    read_until(api_.out_fd, line, 10000, [](const std::string& b) { return b.find('\n') != std::string::npos; });
    int port = std::atoi(line.c_str());
    if (port <= 0) return setup_error("the fake API did not announce its port");

    env_ = {{"HOME", home.string()},
            {"GIT_CONFIG_GLOBAL", (home / "gitconfig").string()},
            {"GIT_CONFIG_NOSYSTEM", "1"},
            {"PATH", kCli.parent_path().string() + ":" + (getenv("PATH") ? getenv("PATH") : "/usr/bin:/bin")},
            {"ANTHROPIC_BASE_URL", "http://127.0.0.1:" + std::to_string(port)},
            {"ANTHROPIC_API_KEY", "dummy"},
            {"CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC", "1"},
            {"CLAUDE_CODE_MAX_RETRIES", "1"},
            {"PELK_CLAUDE_MODEL", std::nullopt},
            {"GIT_DIR", std::nullopt},
            {"GIT_WORK_TREE", std::nullopt}};
    return start_engine();
  }
  bool setup_error(const std::string& why) {
    std::fprintf(stderr, "cli_road: %s\n", why.c_str());
    return false;
  }

  bool start_engine() {
    engine_ = std::make_unique<Engine>(
        std::vector<std::string>{"--port", "0", "--data", (dir_ / "data").string(), "--exit-with-stdin"}, env_);
    if (!engine_->wait_up(30000)) return setup_error("the engine did not come up: " + engine_->out());
    ws_ = std::make_unique<WsClient>(engine_->port(), "/ws?token=" + engine_->token());
    if (!ws_->open()) return setup_error("the event stream did not open");
    wait_start_scan(engine_->port(), engine_->token());
    return true;
  }

  // -- talking to the engine ----------------------------------------------
  Json call(const std::string& command, const Json& args) {
    Socket s(engine_->port());
    std::string buf;
    HttpReply r;
    if (s.ok() && s.send_all(request_text(engine_->port(), "POST", "/api/" + command,
                                          {bearer(engine_->token()), {"Content-Type", "application/json"}},
                                          pelk::dump_json(args))))
      r = read_reply(s, buf, false, 120000);
    auto j = pelk::parse_json(r.body);
    Json out = j ? *j : Json();
    if (r.status != 200)
      fail(command + " " + pelk::dump_json(args) + " answered " + std::to_string(r.status) + " " + r.body);
    return out;
  }
  void fail(const std::string& what) {
    std::printf("[%6.1f] FAULT: %s\n", now_s(t0_), what.c_str());
    std::fflush(stdout);
    failures_.push_back(what);
  }
  void note(const std::string& what) {
    std::printf("[%6.1f] %s\n", now_s(t0_), what.c_str());
    std::fflush(stdout);
  }

  // One look at everything: the state, each member's chat, the processes.
  // The chat follows the event stream, as the web interface does: polling
  // "messages" would keep the engine's pool for blocking work busy, which an
  // engine watched by a person is not. "state" is served on the door's thread.
  void poll(int wait_ms = 0) {
    for (int64_t end = steady_ms() + wait_ms; ws_ && ws_->open();) {
      auto m = ws_->read(static_cast<int>(std::max<int64_t>(1, end - steady_ms())));
      if (!m) break;
      auto e = pelk::parse_json(m->payload);
      if (!e || !e->is_object() || !(*e)["type"].is_string()) continue;
      std::string type = (*e)["type"];
      ++events_[type];
      const Json& d = (*e)["data"];
      if ((type == "msg" || type == "msg_update") && d.is_object() && d["crew_id"].is_string() && d["msg"].is_object()) {
        Json& chat = chats_[d["crew_id"].get<std::string>()];
        if (!chat.is_array()) chat = Json::array();
        bool replaced = false;
        for (auto& old : chat)
          if (type == "msg_update" && old.value("id", int64_t{0}) == d["msg"].value("id", int64_t{-1})) {
            old = d["msg"];
            replaced = true;
          }
        if (!replaced) chat.push_back(d["msg"]);
      }
      if (type == "resync") {  // fell behind: read every chat again, once
        for (const auto& [id, name] : names_) chats_[id] = call("messages", {{"crew_id", id}});
      }
    }
    state_ = call("state", Json::object());
    for (const auto& m : state_["crew"]) status_[m.value("id", "")] = m.value("status", "");
    for (const auto& n : state_["needs"]) answer_bell(n);
    look_at_processes();
    for (auto& t : turns_)
      if (t.ended < 0) check_turn(t);
  }

  void look_at_processes() {
    auto procs = all_processes();
    std::set<pid_t> agents;
    for (const auto& p : procs) {
      if (p.agent.empty() || !names_.count(p.agent)) continue;
      agents.insert(p.pid);
      // The top of the member's tree: bwrap around the CLI, or the CLI itself.
      if (procs_parent_is_agent(procs, p)) continue;
      auto& life = lives_[p.pid];
      if (life.pid == 0) life = {names_[p.agent], p.pid, p.comm, now_s(t0_), now_s(t0_)};
      life.last = now_s(t0_);
    }
    // A zombie is counted once it has waited for its reaper for 10 s: a
    // moment between a child's end and its parent's wait is no fault.
    int zombies = 0;
    for (const auto& p : procs) {
      if (p.state != 'Z' || !(agents.count(p.parent) || (engine_ && p.parent == engine_->pid()))) continue;
      auto& z = zombies_[p.pid];
      if (z.first == 0) {
        z.first = now_s(t0_);
        z.what = p.comm + " under ";
        z.what += engine_ && p.parent == engine_->pid() ? "the engine" : "an agent";
        for (const auto& q : procs)
          if (q.pid == p.parent && !q.agent.empty()) z.what = p.comm + " under " + names_[q.agent] + "'s " + q.comm;
      }
      z.last = now_s(t0_);
      if (z.last - z.first >= 10 && !z.told) {
        z.told = true;
        fail("zombie " + std::to_string(p.pid) + " (" + z.what + ") unreaped for 10 s");
      }
      zombies += z.last - z.first >= 10;
    }
    max_zombies_ = std::max(max_zombies_, zombies);
  }
  bool procs_parent_is_agent(const std::vector<ProcInfo>& procs, const ProcInfo& p) {
    for (const auto& q : procs)
      if (q.pid == p.parent) return !q.agent.empty();
    return false;
  }

  // The processes of the given members (all of ours when none is given).
  std::vector<ProcInfo> running_of(const std::set<std::string>& ids = {}) {
    std::vector<ProcInfo> out;
    for (auto& p : all_processes())
      if (!p.agent.empty() && names_.count(p.agent) && (ids.empty() || ids.count(p.agent)) && p.state != 'Z')
        out.push_back(p);
    return out;
  }
  std::string describe(const std::vector<ProcInfo>& procs) {
    std::string s;
    for (const auto& p : procs)
      s += "\n           " + std::to_string(p.pid) + " " + names_[p.agent] + " [" + p.state + "] " + p.cmdline.substr(0, 100);
    return s;
  }

  // Bells are answered as the road says; any other need is granted once and noted.
  void answer_bell(const Json& n) {
    uint64_t id = n.value("id", uint64_t{0});
    if (answered_.count(id)) return;
    answered_.insert(id);
    std::string who = names_[n.value("crew_id", "")], title = n.value("title", ""), answer = "grant";
    if (title.find("notes.md") != std::string::npos) answer = "deny";
    note("bell #" + std::to_string(id) + " (" + n.value("kind", "") + "): " + title + " -> " + answer);
    bells_.push_back(who + ": " + title + " -> " + answer);
    call("need.answer", {{"id", id}, {"answer", answer}});
  }

  std::string id_of(const std::string& name) {
    for (auto& [id, n] : names_)
      if (n == name) return id;
    return {};
  }
  int64_t last_msg_id(const std::string& id) {
    const Json& c = chats_[id];
    return c.is_array() && !c.empty() ? c.back().value("id", int64_t{0}) : 0;
  }

  // -- turns ----------------------------------------------------------------
  // Notes a turn the road expects: `why` starts it (the commander's words, a
  // job from the board, a report), `want` is the reply it must show.
  void expect_turn(const std::string& who, const std::string& why, const std::string& want) {
    expect_turn_after(who, why, want, last_msg_id(id_of(who)));
  }
  // The same for a turn whose first message has the id `after` + 1.
  void expect_turn_after(const std::string& who, const std::string& why, const std::string& want, int64_t after) {
    Turn t;
    t.who = who;
    t.why = why;
    t.want = want;
    t.started = now_s(t0_);
    t.after_msg = after;
    turns_.push_back(t);
  }
  void say_to(const std::string& who, const std::string& text, const std::string& want) {
    poll();
    expect_turn(who, "said: " + text, want);
    call("crew.say", {{"id", id_of(who)}, {"text", text}});
  }

  // A turn ends with the engine's turn line after its reply (a message that
  // came while the member was busy is answered in a turn of its own that
  // follows), or badly: an error in the chat, the member went below, or it
  // stays idle with no turn line after the reply.
  void check_turn(Turn& t) {
    std::string id = id_of(t.who);
    bool seen_work = false, bare_turn = false;
    for (const auto& m : chats_[id]) {
      if (m.value("id", int64_t{0}) <= t.after_msg) continue;
      std::string kind = m.value("kind", ""), text = m.value("text", "");
      seen_work = true;
      if (kind == "text" && pelk::trim(text) == t.want) t.reply = true;
      if (kind == "turn" && t.reply) {
        t.ended = now_s(t0_);
        t.engine_ms = m.value("ms", uint64_t{0});
        t.how = "turn";
        return;
      }
      bare_turn |= kind == "turn";
      if (kind == "error" || text.find("went below") != std::string::npos) {
        t.ended = now_s(t0_);
        t.how = kind + ": " + text.substr(0, 160);
        return;
      }
    }
    // Idle three polls in a row, once the turn has had time to start.
    if (seen_work && status_[id] == "idle" && now_s(t0_) - t.started > 5) {
      if (++t.idle_polls >= 3) {
        t.ended = now_s(t0_);
        t.how = bare_turn ? "turn line without the reply" : "idle without a turn line";
      }
    } else {
      t.idle_polls = 0;
    }
  }

  // Follows the engine until `done` or `timeout_s`; false (and a fault) on timeout.
  template <class F>
  bool wait_for(const std::string& what, F done, double timeout_s) {
    double end = now_s(t0_) + timeout_s;
    for (poll();; poll(1000)) {
      if (done()) return true;
      if (now_s(t0_) > end) {
        fail("timed out waiting for " + what);
        return false;
      }
    }
  }
  bool turns_over() {
    return std::all_of(turns_.begin(), turns_.end(), [](const Turn& t) { return t.ended >= 0; });
  }
  std::string col_of(const std::string& title) {
    for (const auto& t : state_["tasks"])
      if (t.value("title", "") == title) return t.value("col", "");
    return {};
  }

  // -- the road -------------------------------------------------------------
  void road() {
    if (!sandbox_) call("settings.set", {{"key", "sandbox"}, {"value", "off"}});
    poll();
    Json settings = state_["settings"];
    note("settings: " + pelk::dump_json(settings));
    if (sandbox_ && settings["sandbox_ok"] != true) fail("this machine can't make a sandbox: " + pelk::dump_json(settings));
    island_ = call("island.add", {{"name", "Alpha"}, {"path", squad_.project.string()}}).value("id", "");
    hire("Leader", "WRITE", "Captain");
    hire("Ada", "WRITE", "Deckhand");
    hire("Bo", "WRITE", "Deckhand");
    hire("Lookout", "READ", "Deckhand");

    // 1-2: planning, looking, the two todos, their merges and reports.
    say_to("Leader", "Plan the work: alpha.txt for Ada, beta.txt for Bo.", "Two todos are out: alpha to Ada, beta to Bo.");
    say_to("Lookout", "Look over the project and note what you find.", "The project looks sound.");
    const double t = squad_.turn;
    bool jobs_given = wait_for("both todos to be handed out", [&] {
      for (const auto& [title, who, want] :
           {std::tuple{"Write alpha.txt", "Ada", "Alpha is written and merged."},
            std::tuple{"Write beta.txt", "Bo", "Beta is written."}}) {
        if (jobs_.count(title) || col_of(title) == "") continue;
        for (const auto& m : chats_[id_of(who)])
          if (m.value("kind", "") == "job" && m.value("text", "").find(title) != std::string::npos) {
            jobs_.insert(title);
            expect_turn_after(who, std::string("job: ") + title, want, m.value("id", int64_t{0}) - 1);
            note(std::string(who) + " got the job " + title);
          }
      }
      // A leader whose turn has ended hands out nothing more.
      return jobs_.size() == 2 || (turns_[0].ended >= 0 && now_s(t0_) > turns_[0].ended + 10);
    }, 2 * t + 60);
    if (jobs_given && jobs_.size() < 2) {
      fail("the leader's turn ended with " + std::to_string(jobs_.size()) + " of the 2 todos handed out");
      jobs_given = false;
    }
    if (jobs_given) {
      wait_for("both todos to be done", [&] { return col_of("Write alpha.txt") == "done" && col_of("Write beta.txt") == "done"; },
               2 * t + 60);
    }
    wait_for("the leader's reports", [&] {
      int reports = 0;
      for (const auto& m : chats_[id_of("Leader")])
        if (m.value("kind", "") == "bottle" && m.value("text", "").rfind("[Report from ", 0) == 0) {
          if (reports_.insert(m.value("id", int64_t{0})).second) {
            std::string text = m.value("text", "");
            std::string from = text.substr(13, text.find(']') - 13);
            note("report to the leader: " + text.substr(0, 90));
            expect_turn_after("Leader", "report from " + from, "Noted, " + from + ".", m.value("id", int64_t{0}) - 1);
          }
          ++reports;
        }
      return reports >= 2 || !jobs_given;
    }, t + 60);
    wait_for("every turn so far to end", [&] { return turns_over(); }, 2 * t + 60);
    merges_ = main_log();
    check_main("alpha.txt", "alpha\n");
    check_main("beta.txt", "beta\n");

    // 2b: Bo's lane changes while he thinks over a job: the job goes on with
    // his new process and is done, and no answer of the cut one ends it.
    lane_change_mid_job();

    // 3: stop Bo while his command runs; fire Ada.
    say_to("Bo", "Take a long look at the build.", "Looked.");
    size_t stopped_turn = turns_.size() - 1;
    bool sleeping = wait_for("Bo's long command", [&] {
      for (const auto& p : running_of({id_of("Bo")}))
        if (p.cmdline.rfind("tail -f README.md", 0) == 0) return true;
      return false;
    }, 60);
    if (sleeping) note("Bo runs tail -f README.md");
    after_stop_ = end_member("crew.stop", "Bo");
    turns_[stopped_turn].ended = now_s(t0_);
    turns_[stopped_turn].how = "stopped (as meant)";
    after_fire_ = end_member("crew.fire", "Ada");
    std::error_code ec;
    if (fs::exists(squad_.project / ".pelk" / "worktrees" / "ada", ec)) fail("Ada's worktree is still there after the fire");

    // 4: the engine's end, a new start on the same data, one more turn each.
    after_exit_.push_back(stop_engine("first exit"));
    if (!start_engine()) {
      fail("the engine did not start again");
      return;
    }
    note("the engine is up again");
    poll();
    for (const char* title : {"Write alpha.txt", "Write beta.txt"})
      if (col_of(title) != "done")
        fail(std::string(title) + " is " + (col_of(title).empty() ? "not on the board" : "in " + col_of(title)) +
             " after the restart");
    say_to("Leader", "Report after the restart.", "All quiet after the restart.");
    say_to("Bo", "Back aboard, Bo.", "Back at my station.");
    wait_for("the turns after the restart", [&] { return turns_over(); }, 120);
    after_exit_.push_back(stop_engine("last exit"));
  }

  void lane_change_mid_job() {
    const double t = squad_.turn;
    const std::string bo = id_of("Bo");
    say_to("Leader", "Give gamma to Bo.", "Gamma is out to Bo.");
    int64_t job_msg = 0;
    if (!wait_for("Bo's gamma job", [&] {
          for (const auto& m : chats_[bo])
            if (m.value("kind", "") == "job" && m.value("text", "").find("Write gamma") != std::string::npos)
              job_msg = m.value("id", int64_t{0});
          return job_msg != 0 && !running_of({bo}).empty();
        }, t + 60))
      return;
    // Well into the model's thinking, before its first tool call.
    ::sleep(static_cast<unsigned>(t * 0.2));
    note("Bo moves to the host lane mid-job");
    host_from_ = now_s(t0_);
    call("crew.lane", {{"id", bo}, {"lane", "HOST"}});
    poll();
    expect_turn_after("Bo", "job: Write gamma.txt (after the lane change)", "Gamma is written.", last_msg_id(bo));
    bool waited = false;
    wait_for("Write gamma.txt to be done", [&] {
      if (col_of("Write gamma.txt") == "wait" && !waited) {
        waited = true;
        fail("Write gamma.txt went to wait after the lane change");
      }
      return col_of("Write gamma.txt") == "done";
    }, 2 * t + 60);
    for (const auto& m : chats_[bo])
      if (m.value("id", int64_t{0}) > job_msg && m.value("text", "").find("It failed") != std::string::npos)
        fail("Bo's chat says the job failed after the lane change: " + m.value("text", ""));
    wait_for("the leader's report of gamma", [&] {
      for (const auto& m : chats_[id_of("Leader")])
        if (m.value("kind", "") == "bottle" && m.value("text", "").find("Write gamma") != std::string::npos &&
            reports_.insert(m.value("id", int64_t{0})).second)
          expect_turn_after("Leader", "report from Bo (gamma)", "Noted, Bo.", m.value("id", int64_t{0}) - 1);
      return reports_.size() >= 3;
    }, t + 60);
    wait_for("every turn so far to end", [&] { return turns_over(); }, 2 * t + 60);
    check_main("gamma.txt", "gamma\n");
    call("crew.lane", {{"id", bo}, {"lane", "WRITE"}});
    host_to_ = now_s(t0_);
    note("Bo is back on the edit lane");
  }
  // A process of Bo's first seen while he was on the host lane, which runs
  // without the sandbox.
  bool on_host_lane(const AgentLife& l) const {
    return l.who == "Bo" && host_from_ >= 0 && l.first >= host_from_ && (host_to_ < 0 || l.first <= host_to_);
  }
  double host_from_ = -1, host_to_ = -1;

  void hire(const std::string& name, const std::string& lane, const std::string& role) {
    Json r = call("crew.hire", {{"name", name}, {"engine", "claude"}, {"island_id", island_}, {"lane", lane}, {"role", role}});
    if (r.is_object() && r["id"].is_string()) names_[r["id"].get<std::string>()] = name;
  }

  // Stops or fires a member; gives what of it still runs 5 s later.
  std::string end_member(const std::string& command, const std::string& who) {
    std::string id = id_of(who);
    auto before = running_of({id});
    note(command + " " + who + " (" + std::to_string(before.size()) + " processes of " + who + " running)");
    call(command, {{"id", id}});
    ::sleep(5);
    poll();
    auto left = running_of({id});
    if (!left.empty()) fail(std::to_string(left.size()) + " processes of " + who + " still run 5 s after " + command + describe(left));
    return std::to_string(before.size()) + " before, " + std::to_string(left.size()) + " 5 s after";
  }

  // Ends the engine's lifeline; gives how long it took and what was left.
  std::string stop_engine(const std::string& what) {
    poll();
    auto before = running_of();
    ws_.reset();
    int64_t start = steady_ms();
    engine_->close_stdin();
    auto code = engine_->wait_exit(30000);
    double took = static_cast<double>(steady_ms() - start) / 1000.0;
    if (!code) fail(what + ": the engine did not end within 30 s");
    else if (*code != 0) fail(what + ": the engine ended with " + std::to_string(*code) + ": " + engine_->err());
    if (took > 3) fail(what + ": the engine took " + std::to_string(took) + " s to end (the desktop waits 3 s)");
    ::sleep(5);
    auto left = running_of();
    if (!left.empty()) fail(what + ": " + std::to_string(left.size()) + " processes still run 5 s after the engine ended" + describe(left));
    engine_.reset();
    char buf[160];
    std::snprintf(buf, sizeof buf, "%s: ended in %.1f s (code %s); %zu agent processes before, %zu 5 s after", what.c_str(),
                  took, code ? std::to_string(*code).c_str() : "none", before.size(), left.size());
    note(buf);
    return buf;
  }

  std::string main_log() {
    pelk::SpawnOptions o;
    o.argv = {"git", "-C", squad_.project.string(), "log", "--format=%h %s", "main"};
    o.pipe_stdout = o.pipe_stderr = true;
    auto r = pelk::run_process(o, {}, 30000);
    return r ? r->out : "";
  }
  void check_main(const std::string& file, const std::string& want) {
    pelk::SpawnOptions o;
    o.argv = {"git", "-C", squad_.project.string(), "show", "main:" + file};
    o.pipe_stdout = o.pipe_stderr = true;
    auto r = pelk::run_process(o, {}, 30000);
    bool there = r && r->status.code == 0 && r->out == want;
    merged_[file] = there;
    if (!there) fail(file + " did not reach main");
  }

  // -- figures --------------------------------------------------------------
  void report() {
    std::printf("\n== Turns (long turn: %d s)\n", squad_.turn);
    std::printf("  %-8s %-52s %8s %8s %8s  %-5s %s\n", "member", "started by", "start s", "took s", "engine s", "reply", "ended");
    for (const auto& t : turns_) {
      double took = t.ended >= 0 ? t.ended - t.started : -1;
      std::printf("  %-8s %-52s %8.1f %8.1f %8.1f  %-5s %s\n", t.who.c_str(), t.why.substr(0, 52).c_str(), t.started,
                  took, static_cast<double>(t.engine_ms) / 1000.0, t.reply ? "yes" : "NO",
                  t.ended >= 0 ? t.how.c_str() : "never ended");
      bool meant_stop = t.how.rfind("stopped", 0) == 0;
      if (!meant_stop && (t.how != "turn" || !t.reply))
        fail(t.who + "'s turn (" + t.why.substr(0, 40) + ") " + (t.how.empty() ? "never ended" : "ended: " + t.how) +
             (t.reply ? "" : ", its reply not in the chat"));
    }
    std::printf("\n== Bells\n");
    for (const auto& b : bells_) std::printf("  %s\n", b.c_str());
    if (bells_.size() < 2) fail("fewer bells than the road raises (2): " + std::to_string(bells_.size()));
    std::printf("\n== Todos\n");
    for (const auto& t : state_["tasks"])
      std::printf("  #%s %-18s %-6s by %s, proof: %s\n", pelk::dump_json(t["id"]).c_str(), t.value("title", "").c_str(),
                  t.value("col", "").c_str(), t["by"].is_string() ? t["by"].get<std::string>().c_str() : "-",
                  t["proof"].is_string() ? t["proof"].get<std::string>().c_str() : "-");
    std::printf("\n== Main\n");
    for (const auto& [file, there] : merged_) std::printf("  %s on main: %s\n", file.c_str(), there ? "yes" : "NO");
    std::istringstream log(merges_);
    for (std::string line; std::getline(log, line);) std::printf("  %s\n", line.c_str());
    std::printf("\n== Agent processes (first and last seen, s)\n");
    std::vector<AgentLife> lives;
    for (const auto& [pid, l] : lives_) lives.push_back(l);
    std::sort(lives.begin(), lives.end(), [](const AgentLife& x, const AgentLife& y) { return x.first < y.first; });
    for (const auto& l : lives)
      if (sandbox_ && l.comm != "bwrap" && !on_host_lane(l))
        fail(l.who + "'s agent process " + std::to_string(l.pid) + " runs without bwrap");
    for (const auto& l : lives)
      std::printf("  %-8s %-8d %-10s %7.1f %7.1f  lived %.1f s\n", l.who.c_str(), l.pid, l.comm.c_str(), l.first, l.last,
                  l.last - l.first);
    std::printf("\n== Left running\n  after the stop of Bo: %s\n  after the fire of Ada: %s\n", after_stop_.c_str(),
                after_fire_.c_str());
    for (const auto& e : after_exit_) std::printf("  %s\n", e.c_str());
    double longest = 0;
    for (const auto& [pid, z] : zombies_) longest = std::max(longest, z.last - z.first);
    std::printf("\n== Zombies under the engine or an agent: %zu seen; unreaped for 10 s or more, most at once: %d;"
                " longest wait seen %.1f s\n", zombies_.size(), max_zombies_, longest);
    std::printf("\n== Events read: ");
    for (const auto& [k, n] : events_) std::printf("%s %d  ", k.c_str(), n);
    std::printf("\n\n%s: %zu fault(s)\n", failures_.empty() ? "ROAD HELD" : "ROAD FAILED", failures_.size());
    for (const auto& f : failures_) std::printf("  - %s\n", f.c_str());
    if (keep_) std::printf("scratch folder kept: %s\n", dir_.path().c_str());
  }

 public:
  ~Road() {
    ws_.reset();
    engine_.reset();
    if (api_.pid > 0) {
      pelk::kill_process_group(api_.pid, SIGKILL);
      pelk::wait_process(api_.pid);
    }
    if (keep_) {
      // Leave the folder: a copy of its name outlives the TempDir.
      fs::path kept = dir_.path().string() + "-kept";
      std::error_code ec;
      fs::rename(dir_.path(), kept, ec);
      std::printf("scratch folder: %s\n", kept.c_str());
    }
  }

 private:
  TempDir dir_;
  Squad squad_;
  pelk::Child api_;
  EnvChanges env_;
  std::unique_ptr<Engine> engine_;
  std::unique_ptr<WsClient> ws_;
  int64_t t0_ = 0;
  bool keep_ = false;
  bool sandbox_ = true;
  std::string island_;
  std::map<std::string, std::string> names_;  // member id -> name
  Json state_;
  std::map<std::string, std::string> status_;
  std::map<std::string, Json> chats_;
  std::set<uint64_t> answered_;
  std::vector<std::string> bells_;
  std::vector<Turn> turns_;
  std::set<std::string> jobs_;
  std::set<int64_t> reports_;
  std::map<pid_t, AgentLife> lives_;
  struct Zombie {
    double first = 0, last = 0;
    std::string what;
    bool told = false;
  };
  std::map<pid_t, Zombie> zombies_;
  int max_zombies_ = 0;  // zombies at once that had waited 10 s or more
  std::map<std::string, int> events_;
  std::map<std::string, bool> merged_;
  std::string merges_, after_stop_, after_fire_;
  std::vector<std::string> after_exit_;
  std::vector<std::string> failures_;
};

}  // namespace

int main(int argc, char** argv) {
  int turn = 66;
  bool keep = false, sandbox_off = false;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--turn" && i + 1 < argc) turn = std::atoi(argv[++i]);
    else if (a == "--keep") keep = true;
    else if (a == "--sandbox-off") sandbox_off = true;
    else {
      std::fprintf(stderr, "usage: %s [--turn SECONDS] [--keep] [--sandbox-off]\n", argv[0]);
      return 2;
    }
  }
  if (turn < 5) turn = 5;
  if (!getenv(kInside)) {
    // Into a network namespace with only loopback, then the same program again.
    setenv(kInside, "1", 1);
    std::vector<char*> args = {const_cast<char*>("unshare"), const_cast<char*>("-n")};
    std::string self = fs::read_symlink("/proc/self/exe").string();
    args.push_back(self.data());
    for (int i = 1; i < argc; ++i) args.push_back(argv[i]);
    args.push_back(nullptr);
    ::execvp("unshare", args.data());
    std::perror("cli_road: unshare");
    return 2;
  }
  ignore_sigpipe();
  Road road(turn);
  if (keep) road.keep();
  if (sandbox_off) road.sandbox_off();
  return road.run();
}
