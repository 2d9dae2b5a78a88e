// The hook round trip as a whole process: `pelk hook` started, its request
// sent over the agents' socket, vetted by a real hub on the engine's agents'
// threads, the reply printed. Compared with starting an empty process the
// same way in the same run; a second program file (an older build, say) may
// be timed beside it. Run by hand:
//   build/bin/hook_bench [calls] [other pelk program]
#include <boost/asio/awaitable.hpp>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <future>
#include <thread>
#include <vector>

#include "base/json.h"
#include "base/process.h"
#include "base/random.h"
#include "bench_hub.h"
#include "commands/vetting.h"
#include "server/agent_socket.h"
#include "server/agent_threads.h"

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
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  int calls = argc > 1 ? std::atoi(argv[1]) : 1000;
  std::string other = argc > 2 ? argv[2] : "";
  fs::path root = fs::temp_directory_path() / ("pelk-hook-bench-" + random_token());
  fs::create_directories(root / "data");
  fs::create_directories(root / "mission");
  bench::BenchHub b = bench::open_bench_hub(root / "data", root / "mission");
  HubPtr h = b.hub;

  AgentThreads threads;
  AgentHandler handler;
  handler.radio = [](std::string, std::string, std::vector<std::string>) -> asio::awaitable<Result<std::string>> {
    co_return std::string("ok");
  };
  handler.vet = [h](std::string a, std::string t, Json e) { return vet_tool_call(h, a, t, std::move(e)); };
  std::promise<std::string> addr;
  threads.listen(std::move(handler), [&](const std::string& a) { addr.set_value(a); });
  threads.start();
  std::string sock = addr.get_future().get();

  auto env = environment_map();
  env["PELK_SOCK"] = sock;
  env["PELK_AGENT"] = "m1";
  env["PELK_TOKEN"] = b.token;
  SpawnOptions hook;
  hook.argv = {PELK_BIN, "hook"};
  hook.env = environment_list(env);
  SpawnOptions other_hook = hook;
  other_hook.argv[0] = other;
  std::string event = dump_json(Json{{"hook_event_name", "PreToolUse"},
                                     {"tool_name", "Read"},
                                     {"tool_input", {{"file_path", (root / "mission" / "a.txt").string()}}}});
  SpawnOptions empty;
  empty.argv = {"/bin/true"};

  std::printf("%-32s %10s %10s\n", "", "median ms", "p99 ms");
  for (int parallel : {1, 8}) {
    // Interleaved in slices, so that a change of load on the machine falls
    // on every figure alike.
    std::vector<double> e, k, o;
    const int slice = std::max(1, calls / 10);
    for (int done = 0; done < calls; done += slice) {
      auto te = run_many(empty, "", slice, parallel);
      auto tk = run_many(hook, event, slice, parallel);
      e.insert(e.end(), te.begin(), te.end());
      k.insert(k.end(), tk.begin(), tk.end());
      if (!other.empty()) {
        auto to = run_many(other_hook, event, slice, parallel);
        o.insert(o.end(), to.begin(), to.end());
      }
    }
    auto se = stats(e), sk = stats(k);
    std::printf("empty process, %d at once %8s %10.3f %10.3f\n", parallel, "", se.median_ms, se.p99_ms);
    std::printf("pelk hook, %d at once %12s %10.3f %10.3f\n", parallel, "", sk.median_ms, sk.p99_ms);
    if (!other.empty()) {
      auto so = stats(o);
      std::printf("other program's hook, %d at once %1s %10.3f %10.3f\n", parallel, "", so.median_ms, so.p99_ms);
    }
  }
  threads.stop();
  fs::remove_all(root);
  return 0;
}
