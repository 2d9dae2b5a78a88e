// One vetting inside the engine: a hook request line in, the reply line out,
// on the agents' socket of a real hub, for a member working in its own
// worktree of a git mission. Clients are threads of this program that do
// what `pelk hook` does on the wire (connect, one line each way, close).
//
// Each figure stands beside a reference from the same run: the same clients
// against an agents' socket whose handler allows at once (the socket and
// thread cost alone). The engine's CPU per call is the process's CPU time
// less the clients' own threads, divided by the calls.
// Run by hand: build/bin/vet_bench [calls] [rounds]
#include <sys/resource.h>

#include <boost/asio/awaitable.hpp>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>
#include <vector>

#include "base/json.h"
#include "base/process.h"
#include "base/random.h"
#include "bench_hub.h"
#include "commands/vetting.h"
#include "hub/checkout.h"
#include "main/agent_client.h"
#include "server/agent_socket.h"
#include "server/agent_threads.h"

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace pelk;
using Clock = std::chrono::steady_clock;

namespace {

double cpu_ms(int who) {
  rusage u{};
  getrusage(who, &u);
  return (u.ru_utime.tv_sec + u.ru_stime.tv_sec) * 1e3 + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e3;
}

struct Figures {
  double median_ms = 0, p99_ms = 0, cpu_ms_per_call = 0;
};

// `calls` requests from `parallel` client threads; latency of each, and the
// CPU the serving side spent per call.
Figures run_clients(const std::string& sock, const Json& request, int calls, int parallel) {
  std::vector<double> times(calls);
  std::atomic<int> next{0};
  std::atomic<int> failed{0};
  std::vector<double> client_cpu(parallel);
  double before = cpu_ms(RUSAGE_SELF);
  std::vector<std::thread> clients;
  for (int w = 0; w < parallel; ++w) {
    clients.emplace_back([&, w] {
      double mine = cpu_ms(RUSAGE_THREAD);
      for (int i; (i = next++) < calls;) {
        auto t0 = Clock::now();
        auto reply = radio_send(sock, request);
        times[i] = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
        if (!reply || (*reply)["allow"] != true) ++failed;
      }
      client_cpu[w] = cpu_ms(RUSAGE_THREAD) - mine;
    });
  }
  for (auto& t : clients) t.join();
  double serving = cpu_ms(RUSAGE_SELF) - before;
  for (double c : client_cpu) serving -= c;
  if (failed) std::fprintf(stderr, "%d calls were not allowed\n", failed.load());
  std::sort(times.begin(), times.end());
  return {times[times.size() / 2], times[std::min(times.size() - 1, times.size() * 99 / 100)], serving / calls};
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

bool git(const fs::path& dir, std::vector<std::string> args) {
  SpawnOptions o;
  o.argv = {"git", "-C", dir.string()};
  o.argv.insert(o.argv.end(), args.begin(), args.end());
  auto r = run_process(o, "");
  return r.ok() && r->status.code == 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  int calls = argc > 1 ? std::atoi(argv[1]) : 4000;
  int rounds = argc > 2 ? std::atoi(argv[2]) : 5;
  fs::path root = fs::temp_directory_path() / ("pelk-vet-bench-" + random_token());
  fs::path mission = root / "mission";
  fs::create_directories(root / "data");
  fs::create_directories(mission);
  root = fs::canonical(root);
  mission = root / "mission";
  setenv("GIT_CONFIG_NOSYSTEM", "1", 1);
  std::ofstream(mission / "a.txt") << "hello\n";
  if (!git(mission, {"init", "-q"}) || !git(mission, {"add", "a.txt"}) ||
      !git(mission, {"-c", "user.name=b", "-c", "user.email=b@b", "commit", "-q", "-m", "one"})) {
    std::fprintf(stderr, "git setup failed\n");
    return 1;
  }
  auto tree = ensure_worktree(mission, "Gunner");
  if (!tree) {
    std::fprintf(stderr, "%s\n", tree.error().text.c_str());
    return 1;
  }
  bench::BenchHub bench_hub = bench::open_bench_hub(root / "data", mission);
  HubPtr h = bench_hub.hub;
  const std::string token = bench_hub.token;
  if (checkout_of(*h, CrewMember{"m1", "Gunner", "claude", "Builder", "i1", "WRITE", "gunner", "", std::nullopt, 0, 0, false},
                  Island{"i1", "Reef", mission.string()})
          .path != tree->string()) {
    std::fprintf(stderr, "the member does not work in its own worktree\n");
    return 1;
  }

  // The engine's threads, as `pelk serve` has them.
  AgentThreads threads;
  AgentHandler vetting;
  vetting.radio = [](std::string, std::string, std::vector<std::string>) -> asio::awaitable<Result<std::string>> {
    co_return std::string("ok");
  };
  vetting.vet = [h](std::string a, std::string t, Json e) { return vet_tool_call(h, a, t, std::move(e)); };
  AgentHandler instant = vetting;
  instant.vet = [](std::string, std::string, Json) -> asio::awaitable<HookDecision> { co_return HookDecision{true, ""}; };
  std::promise<std::string> vet_addr, ref_addr;
  threads.listen(std::move(vetting), [&](const std::string& a) { vet_addr.set_value(a); });
  threads.listen(std::move(instant), [&](const std::string& a) { ref_addr.set_value(a); });
  threads.start();
  std::string vet_sock = vet_addr.get_future().get();
  std::string ref_sock = ref_addr.get_future().get();

  Json request = {{"agent", "m1"},
                  {"event",
                   {{"hook_event_name", "PreToolUse"},
                    {"tool_name", "Read"},
                    {"tool_input", {{"file_path", (*tree / "a.txt").string()}}}}},
                  {"op", "hook"},
                  {"token", token}};

  std::printf("%d calls per round, %d rounds; medians over the rounds\n", calls, rounds);
  std::printf("%-34s %10s %10s %14s\n", "", "median ms", "p99 ms", "CPU ms/call");
  for (int parallel : {1, 8}) {
    std::vector<double> vm, vp, vc, rm, rp, rc;
    (void)run_clients(vet_sock, request, calls / 10, parallel);  // warm up
    for (int r = 0; r < rounds; ++r) {
      Figures ref = run_clients(ref_sock, request, calls, parallel);
      Figures vet = run_clients(vet_sock, request, calls, parallel);
      rm.push_back(ref.median_ms), rp.push_back(ref.p99_ms), rc.push_back(ref.cpu_ms_per_call);
      vm.push_back(vet.median_ms), vp.push_back(vet.p99_ms), vc.push_back(vet.cpu_ms_per_call);
    }
    std::printf("socket only (reference), %d at once %5s %8.3f %10.3f %14.3f\n", parallel, "", median(rm), median(rp),
                median(rc));
    std::printf("vetting a Read, %d at once %14s %8.3f %10.3f %14.3f\n", parallel, "", median(vm), median(vp),
                median(vc));
  }
  threads.stop();
  fs::remove_all(root);
  return 0;
}
