// The commander's polls while the squad starts and merges at once, against a
// real `pelk serve` with fake Claude Code members on a large repository:
//   idle    "state" (signed in, on a kept-alive connection) and a hook call
//           (a member's Read vetted on the agents' socket), each every 20 ms;
//   say     the same polls while 16 members are each sent "crew.say" at once
//           (each makes its worktree and starts its process), and one merge
//           made during that burst;
//   done    the same while those 16 close a todo each at once through the
//           radio (`pelk todo done`: each commit is merged into the checkout).
// Each phase prints p50, p99 and max (ms) of both polls beside the idle ones,
// and how long the burst itself took. Beside the references of the same run:
// the last "crew.say" of the burst against one member's first start alone
// (the scout's), and the merge made during the burst against one made on the
// idle engine.
//
//   build/bin/burst_bench [files] [members]      (default 40000 16)
// PELK_ENGINE names another engine program to run (an older build, say).
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

// The engine program: PELK_ENGINE when set, else the one built beside this.
#include <string>
namespace {
std::string engine_program() {
  const char* p = getenv("PELK_ENGINE");
  return p && *p ? p : PELK_BIN;
}
}  // namespace
#undef PELK_BIN
#define PELK_BIN engine_program()
#include "support/agent_exchange.h"
#include "../engine/tests/support/engine.h"
#include "../engine/tests/support/http_client.h"
#include "../engine/tests/support/temp_dir.h"
#include "base/json.h"
#include "base/process.h"
#include "bench_api.h"
#include "bench_repo.h"

namespace {

using namespace pelk;
using namespace pelk::test;
using namespace pelk::bench;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

constexpr auto kPollEvery = std::chrono::milliseconds(20);

double ms_since(Clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

struct Figures {
  std::vector<double> ms;
  double at(double q) {
    if (ms.empty()) return 0;
    std::sort(ms.begin(), ms.end());
    return ms[std::min(ms.size() - 1, static_cast<size_t>(q * static_cast<double>(ms.size())))];
  }
};

// Calls `once` every kPollEvery on a thread of its own, timing each call,
// until stopped. A call that fails counts as the time it took.
class Poller {
 public:
  explicit Poller(std::function<bool()> once) : once_(std::move(once)) {}
  void start() {
    stop_ = false;
    figures_ = {};
    failures_ = 0;
    thread_ = std::thread([this] {
      auto next = Clock::now();
      while (!stop_) {
        auto t0 = Clock::now();
        if (!once_()) ++failures_;
        figures_.ms.push_back(ms_since(t0));
        next += kPollEvery;
        if (next < Clock::now()) next = Clock::now();
        std::this_thread::sleep_until(next);
      }
    });
  }
  Figures stop() {
    stop_ = true;
    thread_.join();
    return figures_;
  }
  int failures() const { return failures_; }

 private:
  std::function<bool()> once_;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  Figures figures_;
  std::atomic<int> failures_{0};
};

struct Member {
  std::string id, name, token;
  fs::path tree;
};

// The fake Claude Code's record of its starts: one object per start.
std::vector<Json> starts(const fs::path& record) {
  std::vector<Json> out;
  std::ifstream in(record / "calls.jsonl");
  for (std::string line; std::getline(in, line);)
    if (auto j = parse_json(line)) out.push_back(std::move(*j));
  return out;
}

// Fills in the token and tree of each member that has started.
void read_starts(const fs::path& record, std::vector<Member>& crew) {
  for (const Json& s : starts(record)) {
    if (!s["env"].contains("PELK_AGENT")) continue;
    for (auto& m : crew) {
      if (m.id != s["env"]["PELK_AGENT"]) continue;
      m.token = s["env"]["PELK_TOKEN"];
      m.tree = s["cwd"].get<std::string>();
    }
  }
}

void print_row(const char* phase, const char* what, Figures f, Figures idle, int failures) {
  std::printf("%-6s %-6s p50 %7.1f ms (idle %5.1f)  p99 %7.1f ms (idle %5.1f)  max %7.1f ms (idle %5.1f)  n=%zu%s\n",
              phase, what, f.at(0.5), idle.at(0.5), f.at(0.99), idle.at(0.99), f.at(1.0), idle.at(1.0), f.ms.size(),
              failures ? "  FAILED CALLS" : "");
}

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);  // each line as it comes: the clean-up takes a while
  size_t files = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 40000;
  int count = argc > 2 ? std::atoi(argv[2]) : 16;
  TempDir tmp;
  fs::path root = tmp.path();
  fs::path cfg = root / "gitconfig";
  write(cfg, "");
  setenv("GIT_CONFIG_GLOBAL", cfg.c_str(), 1);
  setenv("GIT_CONFIG_NOSYSTEM", "1", 1);
  fs::path project = root / "project";
  std::printf("making a repository of %zu files...\n", files);
  if (!make_repo(project, files)) return 1;

  fs::path record = root / "claude";
  fs::create_directories(record);
  write(record / "script.json", "[]");  // reads its input and never answers
  const char* path = getenv("PATH");
  std::string fake = (fs::path(PELK_TEST_DATA_DIR).parent_path() / "fake_claude").string();
  Engine e({"--port", "0", "--data", (root / "data").string(), "--exit-with-stdin"},
           {{"PATH", fake + ":" + (path ? path : "")}, {"FAKE_CLAUDE_DIR", record.string()}});
  if (!e.wait_up()) return 1;
  wait_start_scan(e.port(), e.token());
  auto call = [&](const std::string& cmd, const Json& args) {
    auto r = post(e.port(), e.token(), cmd, args);
    if (r.status != 200) std::fprintf(stderr, "%s: %d %s\n", cmd.c_str(), r.status, r.body.c_str());
    return r.status == 200 ? Json::parse(r.body) : Json();
  };
  call("settings.set", {{"key", "sandbox"}, {"value", "off"}});
  std::string island = call("island.add", {{"name", "Bench"}, {"path", project.string()}})["id"];
  auto hire = [&](const std::string& name) {
    Member m;
    m.name = name;
    m.id = call("crew.hire", {{"name", name}, {"engine", "claude"}, {"island_id", island}, {"lane", "WRITE"}})["id"];
    return m;
  };
  // The hook's caller: a member started before anything is measured.
  std::vector<Member> scout = {hire("Scout")};
  auto alone_t0 = Clock::now();
  call("crew.say", {{"id", scout[0].id}, {"text", "stand by"}});
  double alone_start = ms_since(alone_t0);
  for (int i = 0; i < 600 && scout[0].token.empty(); ++i) {
    read_starts(record, scout);
    if (scout[0].token.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  if (scout[0].token.empty()) {
    std::fprintf(stderr, "the scout never started\n");
    return 1;
  }
  std::vector<Member> crew;
  for (int i = 0; i < count; ++i) crew.push_back(hire("Hand " + std::to_string(i)));
  std::vector<int64_t> todos;
  for (int i = 0; i < count; ++i)
    todos.push_back(call("task.add", {{"title", "Job " + std::to_string(i)}, {"island_id", island}})["id"]);

  // The page's kept-alive connection; a new one after a call that failed.
  auto page = std::make_unique<HttpConnection>(e.port());
  Poller state([&] {
    bool ok = page->request("POST", "/api/state", {bearer(e.token())}).status == 200;
    if (!ok) page = std::make_unique<HttpConnection>(e.port());
    return ok;
  });
  std::string sock = starts(record).back()["env"]["PELK_SOCK"];
  uint16_t agent_port = static_cast<uint16_t>(std::stoi(sock.substr(sock.rfind(':') + 1)));
  Json event = {{"hook_event_name", "PreToolUse"},
                {"tool_name", "Read"},
                {"tool_input", {{"file_path", (scout[0].tree / "src0" / "f0.txt").string()}}}};
  std::string hook_line = dump_json(Json{{"op", "hook"}, {"agent", scout[0].id}, {"token", scout[0].token},
                                         {"event", event}}) + "\n";
  Poller hook([&] { return agent_exchange(agent_port, hook_line, 60000).find("\"allow\":true") != std::string::npos; });

  // The scout closes a todo of its own through the radio: the time its
  // commit takes to be merged into the checkout.
  int merges = 0;
  auto scout_merge = [&]() -> double {
    int n = ++merges;
    int64_t id = call("task.add", {{"title", "Scout's " + std::to_string(n)}, {"island_id", island}})["id"];
    write(scout[0].tree / "scout" / (std::to_string(n) + ".txt"), "scout's piece " + std::to_string(n) + "\n");
    Json words = Json::array({"todo", "done", std::to_string(id), "--proof", "cat scout/" + std::to_string(n) +
                                                                        ".txt prints the piece"});
    std::string line =
        dump_json(Json{{"op", "cli"}, {"agent", scout[0].id}, {"token", scout[0].token}, {"args", words}}) + "\n";
    auto t0 = Clock::now();
    std::string reply = agent_exchange(agent_port, line, 600000);
    double took = ms_since(t0);
    if (reply.find("\"ok\":true") == std::string::npos) std::fprintf(stderr, "scout's todo done: %s\n", reply.c_str());
    if (!fs::exists(project / "scout" / (std::to_string(n) + ".txt"))) std::fprintf(stderr, "scout's merge missing\n");
    return took;
  };
  double idle_merge = scout_merge();

  auto measure = [&](const std::function<void()>& burst) {
    state.start();
    hook.start();
    auto t0 = Clock::now();
    if (burst) burst();
    else std::this_thread::sleep_for(std::chrono::seconds(3));
    double took = ms_since(t0);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    return std::make_tuple(state.stop(), hook.stop(), took);
  };
  // Runs `one(i)` for every member at once and waits for all of them.
  auto all_at_once = [&](const std::function<void(int)>& one) {
    std::vector<std::thread> ts;
    for (int i = 0; i < count; ++i) ts.emplace_back(one, i);
    for (auto& t : ts) t.join();
  };

  auto [idle_state, idle_hook, idle_took] = measure(nullptr);
  (void)idle_took;
  int state_failures = state.failures(), hook_failures = hook.failures();

  std::atomic<int> failed{0};
  double burst_merge = 0;
  std::atomic<int> answered{0};
  auto [say_state, say_hook, say_took] = measure([&] {
    // The merge goes in once the first member has started: the others'
    // starts are under way then.
    std::thread merging([&] {
      while (answered == 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
      burst_merge = scout_merge();
    });
    all_at_once([&](int i) {
      auto r = post(e.port(), e.token(), "crew.say", {{"id", crew[static_cast<size_t>(i)].id}, {"text", "get ready"}});
      ++answered;
      if (r.status != 200) {
        ++failed;
        std::fprintf(stderr, "crew.say: %d %s\n", r.status, r.body.c_str());
      }
    });
    merging.join();
  });
  int say_fail_state = state.failures(), say_fail_hook = hook.failures();

  // Every member has started: each changes a file of its own in its tree.
  for (int i = 0; i < 600; ++i) {
    read_starts(record, crew);
    if (std::all_of(crew.begin(), crew.end(), [](const Member& m) { return !m.token.empty(); })) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  for (auto& m : crew) {
    if (m.token.empty()) {
      std::fprintf(stderr, "%s never started\n", m.name.c_str());
      return 1;
    }
    write(m.tree / "work" / (m.id + ".txt"), "done by " + m.name + "\n");
  }
  auto [done_state, done_hook, done_took] = measure([&] {
    all_at_once([&](int i) {
      const Member& m = crew[static_cast<size_t>(i)];
      Json words = Json::array({"todo", "done", std::to_string(todos[static_cast<size_t>(i)]), "--proof",
                                "cat work/" + m.id + ".txt prints the line"});
      std::string line =
          dump_json(Json{{"op", "cli"}, {"agent", m.id}, {"token", m.token}, {"args", words}}) + "\n";
      std::string reply = agent_exchange(agent_port, line, 600000);
      if (reply.find("\"ok\":true") == std::string::npos) {
        ++failed;
        std::fprintf(stderr, "todo done: %s\n", reply.c_str());
      }
    });
  });
  int done_fail_state = state.failures(), done_fail_hook = hook.failures();

  double load[3] = {0, 0, 0};
  if (getloadavg(load, 3) < 0) load[0] = -1;
  std::printf("%zu files, %d members, load average %.2f; bursts: say %.0f ms, done %.0f ms%s\n", files, count, load[0],
              say_took, done_took, failed ? "  (SOME BURST CALLS FAILED)" : "");
  std::printf("last crew.say of the burst %.0f ms, %.1fx one member's first start alone (%.0f ms; target 4x)\n",
              say_took, say_took / alone_start, alone_start);
  std::printf("merge during the burst %.0f ms, %.1fx one on the idle engine (%.0f ms; target 2x)\n", burst_merge,
              burst_merge / idle_merge, idle_merge);
  std::printf("say state: p99 %.1f ms over idle (target 20), max %.1f ms (target 100)\n",
              say_state.at(0.99) - idle_state.at(0.99), say_state.at(1.0));
  print_row("idle", "state", idle_state, idle_state, state_failures);
  print_row("idle", "hook", idle_hook, idle_hook, hook_failures);
  print_row("say", "state", say_state, idle_state, say_fail_state);
  print_row("say", "hook", say_hook, idle_hook, say_fail_hook);
  print_row("done", "state", done_state, idle_state, done_fail_state);
  print_row("done", "hook", done_hook, idle_hook, done_fail_hook);
  e.close_stdin();
  e.wait_exit(60000);
  return 0;
}
