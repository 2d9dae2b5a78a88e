// The gateway under load on loopback, against a real `pelk serve`:
//   StateRoundTrip   one "state" command per iteration on a kept-alive connection;
//   RefusedCommandRoundTrip  the same with an unknown command (no store work);
//   EventFanOut      one change per iteration, timed until all 100 WebSocket
//                    clients have its frame.
// Each reports median and p99 (microseconds) of its samples as counters.
// Run by hand: build/bin/gateway_bench
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "../engine/tests/support/engine.h"
#include "../engine/tests/support/http_client.h"
#include "../engine/tests/support/temp_dir.h"
#include "../engine/tests/support/ws_client.h"
#include "base/json.h"

namespace {

using namespace pelk;
using namespace pelk::test;
using Clock = std::chrono::steady_clock;

// One engine for the whole run.
struct Fixture {
  TempDir tmp;
  std::unique_ptr<Engine> engine;
  Fixture() {
    engine = std::make_unique<Engine>(std::vector<std::string>{"--port", "0", "--data", tmp.path().string(),
                                                               "--exit-with-stdin"});
    if (!engine->wait_up()) std::abort();
  }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

void report(benchmark::State& state, std::vector<double> us) {
  if (us.empty()) return;
  std::sort(us.begin(), us.end());
  state.counters["median_us"] = us[us.size() / 2];
  state.counters["p99_us"] = us[std::min(us.size() - 1, us.size() * 99 / 100)];
}

// One command per iteration on a kept-alive connection, expecting `status`.
void round_trips(benchmark::State& state, const std::string& command, int status) {
  auto& f = fixture();
  HttpConnection c(f.engine->port());
  std::vector<double> us;
  for (auto _ : state) {
    auto t0 = Clock::now();
    auto r = c.request("POST", "/api/" + command, {bearer(f.engine->token())});
    auto t1 = Clock::now();
    if (r.status != status) state.SkipWithError("unexpected status");
    us.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
  }
  report(state, std::move(us));
}

void StateRoundTrip(benchmark::State& state) { round_trips(state, "state", 200); }
BENCHMARK(StateRoundTrip)->Iterations(2000)->Unit(benchmark::kMicrosecond);

// The gateway's own share: sign-in, dispatch and a 400 reply, with no store read.
void RefusedCommandRoundTrip(benchmark::State& state) { round_trips(state, "no.such", 400); }
BENCHMARK(RefusedCommandRoundTrip)->Iterations(2000)->Unit(benchmark::kMicrosecond);

void EventFanOut(benchmark::State& state) {
  auto& f = fixture();
  const int kClients = static_cast<int>(state.range(0));
  std::vector<std::unique_ptr<WsClient>> clients;
  for (int i = 0; i < kClients; ++i) {
    clients.push_back(std::make_unique<WsClient>(f.engine->port(), "/ws?token=" + f.engine->token()));
    if (!clients.back()->open()) {
      state.SkipWithError("upgrade failed");
      return;
    }
  }
  std::mutex m;
  std::condition_variable cv;
  int received = 0;
  std::atomic<bool> stop{false};
  std::vector<Clock::time_point> arrived(static_cast<size_t>(kClients));
  std::vector<std::thread> readers;
  for (int i = 0; i < kClients; ++i) {
    readers.emplace_back([&, i] {
      while (!stop) {
        auto msg = clients[static_cast<size_t>(i)]->read(200);
        if (!msg) continue;
        auto now = Clock::now();
        std::lock_guard<std::mutex> g(m);
        arrived[static_cast<size_t>(i)] = now;
        ++received;
        cv.notify_all();
      }
    });
  }
  HttpConnection c(f.engine->port());
  std::vector<double> all_us, one_us;
  int n = 0;
  for (auto _ : state) {
    {
      std::lock_guard<std::mutex> g(m);
      received = 0;
    }
    std::string body = dump_json(Json{{"key", "ship"}, {"value", "ship " + std::to_string(n++)}});
    auto t0 = Clock::now();
    auto r = c.request("POST", "/api/settings.set", {bearer(f.engine->token()), {"Content-Type", "application/json"}}, body);
    if (r.status != 200) state.SkipWithError("settings.set failed");
    std::unique_lock<std::mutex> g(m);
    if (!cv.wait_for(g, std::chrono::seconds(10), [&] { return received == kClients; })) {
      state.SkipWithError("an event did not reach every client");
      break;
    }
    Clock::time_point last = t0;
    for (auto& a : arrived) {
      one_us.push_back(std::chrono::duration<double, std::micro>(a - t0).count());
      last = std::max(last, a);
    }
    all_us.push_back(std::chrono::duration<double, std::micro>(last - t0).count());
  }
  stop = true;
  for (auto& t : readers) t.join();
  report(state, all_us);
  std::sort(one_us.begin(), one_us.end());
  if (!one_us.empty()) {
    state.counters["client_median_us"] = one_us[one_us.size() / 2];
    state.counters["client_p99_us"] = one_us[one_us.size() * 99 / 100];
  }
}
BENCHMARK(EventFanOut)->Arg(100)->Iterations(500)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
