// The hook round trip as a whole process: `pelk hook` started, its request
// sent over the agents' socket, vetted by a real hub, the reply printed.
// Compared with starting an empty process. Run by hand:
//   build/bin/hook_bench [calls]
#include <boost/asio.hpp>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <future>
#include <thread>
#include <vector>

#include "base/process.h"
#include "base/random.h"
#include "hub/hub.h"
#include "hub/vetting.h"
#include "server/agent_socket.h"

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace pelk;
using Clock = std::chrono::steady_clock;

namespace {

struct Stats {
  double median_ms, p99_ms;
};

Stats stats(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return {v[v.size() / 2], v[std::min(v.size() - 1, v.size() * 99 / 100)]};
}

// Runs `calls` processes, `parallel` at a time; gives each one's wall time.
std::vector<double> run_many(const SpawnOptions& proto, const std::string& input, int calls, int parallel) {
  std::vector<double> times(calls);
  std::atomic<int> next{0};
  std::vector<std::thread> workers;
  for (int w = 0; w < parallel; ++w) {
    workers.emplace_back([&] {
      for (int i; (i = next++) < calls;) {
        auto t0 = Clock::now();
        auto r = run_process(proto, input);
        if (!r.ok() || r->status.code != 0) std::fprintf(stderr, "call failed\n");
        times[i] = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
      }
    });
  }
  for (auto& t : workers) t.join();
  return times;
}

}  // namespace

int main(int argc, char** argv) {
  int calls = argc > 1 ? std::atoi(argv[1]) : 1000;
  fs::path root = fs::temp_directory_path() / ("pelk-hook-bench-" + random_token());
  fs::create_directories(root / "data");
  fs::create_directories(root / "mission");
  auto hub = Hub::open(root / "data", PELK_BIN);
  if (!hub.ok()) {
    std::fprintf(stderr, "%s\n", hub.error().text.c_str());
    return 1;
  }
  HubPtr h = *hub;
  {
    auto db = h->lock_db();
    (void)db->exec("INSERT INTO islands(id,name,path,created) VALUES('i1','Reef',?1,1)", {(root / "mission").string()});
    (void)db->exec("INSERT INTO crew(id,name,engine,role,island_id,lane,face,created) "
                   "VALUES('m1','Gunner','claude','Builder','i1','WRITE','gunner',1)");
  }
  std::string token;
  {
    std::lock_guard<std::mutex> g(h->sessions_mutex);
    Session s = Session::make();
    token = s.token;
    h->sessions["m1"] = s;
  }
  asio::io_context io;
  AgentHandler handler;
  handler.radio = [](std::string, std::string, std::vector<std::string>) -> asio::awaitable<Result<std::string>> {
    co_return std::string("ok");
  };
  handler.vet = [h](std::string a, std::string t, Json e) { return vet_tool_call(h, a, t, std::move(e)); };
  std::promise<std::string> addr;
  asio::co_spawn(io, agent_listener(handler, [&](const std::string& a) { addr.set_value(a); }), asio::detached);
  std::vector<std::thread> pool;
  for (int i = 0; i < 4; ++i) pool.emplace_back([&] { io.run(); });
  std::string sock = addr.get_future().get();

  auto env = environment_map();
  env["PELK_SOCK"] = sock;
  env["PELK_AGENT"] = "m1";
  env["PELK_TOKEN"] = token;
  SpawnOptions hook;
  hook.argv = {PELK_BIN, "hook"};
  hook.env = environment_list(env);
  std::string event = dump_json(Json{{"hook_event_name", "PreToolUse"},
                                     {"tool_name", "Read"},
                                     {"tool_input", {{"file_path", (root / "mission" / "a.txt").string()}}}});
  SpawnOptions empty;
  empty.argv = {"/bin/true"};

  std::printf("%-28s %10s %10s\n", "", "median ms", "p99 ms");
  for (int parallel : {1, 8}) {
    auto e = stats(run_many(empty, "", calls, parallel));
    auto k = stats(run_many(hook, event, calls, parallel));
    std::printf("empty process, %d at once %6s %10.3f %10.3f\n", parallel, "", e.median_ms, e.p99_ms);
    std::printf("pelk hook, %d at once %10s %10.3f %10.3f\n", parallel, "", k.median_ms, k.p99_ms);
  }
  io.stop();
  for (auto& t : pool) t.join();
  fs::remove_all(root);
  return 0;
}
