// The gateway under load on loopback, against a real `pelk serve`:
//   StateRoundTrip   one "state" command per iteration on a kept-alive connection;
//   RefusedCommandRoundTrip  the same with an unknown command (no store work);
//   EventFanOut      one change per iteration, timed until all 100 WebSocket
//                    clients have its frame; `ref_us` is the median refused
//                    command round trip measured just before, in the same run;
//   BoardMemory      an engine with 10,000 todos and 100 members, 100 pages
//                    connected: its resident memory after 100 "state" calls,
//                    beside the same engine's just after start and an empty
//                    engine's; with the state round trip beside SQLite
//                    writing the board as JSON in this process;
//   IdleMembers      the engine's CPU time and context switches over 5 s with
//                    20 idle Claude Code members (the fake one), beside the
//                    same engine over 5 s before they started.
// Each reports median and p99 (microseconds) of its samples as counters.
// Run by hand: build/bin/gateway_bench
#include <benchmark/benchmark.h>

#include <dirent.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <thread>
#include <vector>

#include "../engine/tests/support/engine.h"
#include "../engine/tests/support/http_client.h"
#include "../engine/tests/support/temp_dir.h"
#include "../engine/tests/support/ws_client.h"
#include "base/json.h"
#include "db/db.h"

namespace {

using namespace pelk;
using namespace pelk::test;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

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

// The median of `n` refused command round trips: the gateway's own share.
double refused_median_us(Engine& e, int n) {
  HttpConnection c(e.port());
  std::vector<double> us;
  for (int i = 0; i < n; ++i) {
    auto t0 = Clock::now();
    c.request("POST", "/api/no.such", {bearer(e.token())});
    us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
  }
  std::sort(us.begin(), us.end());
  return us[us.size() / 2];
}

void EventFanOut(benchmark::State& state) {
  auto& f = fixture();
  const int kClients = static_cast<int>(state.range(0));
  state.counters["ref_us"] = refused_median_us(*f.engine, 500);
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

// Resident memory of a process in MB.
double rss_mb(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(f, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::stod(line.substr(6)) / 1024;
  return -1;
}

// CPU time (seconds, from the scheduler's own counts) and context switches
// of every thread of a process.
std::pair<double, long> cpu_and_switches(pid_t pid) {
  std::string dir = "/proc/" + std::to_string(pid) + "/task";
  double cpu = 0;
  long switches = 0;
  DIR* d = ::opendir(dir.c_str());
  if (!d) return {0, 0};
  while (dirent* e = ::readdir(d)) {
    if (e->d_name[0] == '.') continue;
    std::ifstream sched(dir + "/" + e->d_name + "/schedstat");
    double ns = 0;
    if (sched >> ns) cpu += ns / 1e9;
    std::ifstream status(dir + "/" + e->d_name + "/status");
    std::string line;
    while (std::getline(status, line)) {
      if (line.find("ctxt_switches:") != std::string::npos) switches += std::stol(line.substr(line.find(':') + 1));
    }
  }
  ::closedir(d);
  return {cpu, switches};
}

// An engine over a data folder that already holds 10,000 todos and 100 members.
struct BigBoard {
  TempDir tmp;
  std::unique_ptr<Engine> engine;
  BigBoard() {
    {
      auto db = Db::open(tmp.path() / "pelk.db");
      if (!db) std::abort();
      (void)db->exec("BEGIN");
      (void)db->exec("INSERT INTO islands(id,name,path,created) VALUES('i1','Alpha',?1,1)", {tmp.path().string()});
      for (int i = 0; i < 100; ++i)
        (void)db->exec("INSERT INTO crew(id,name,engine,role,island_id,lane,face,created) "
                       "VALUES(?1,?2,'claude','Builder','i1','WRITE','gunner',?3)",
                       {"m" + std::to_string(i), "Member " + std::to_string(i), int64_t{i}});
      for (int i = 0; i < 10000; ++i)
        (void)db->exec("INSERT INTO tasks(title,col,island_id,note,pri,created) VALUES(?1,'doing','i1',?2,?3,?4)",
                       {"Todo number " + std::to_string(i), "Some notes for the todo", int64_t{i % 7 == 0},
                        int64_t{i}});
      (void)db->exec("COMMIT");
    }
    engine = std::make_unique<Engine>(std::vector<std::string>{"--port", "0", "--data", tmp.path().string(),
                                                               "--exit-with-stdin"});
    if (!engine->wait_up()) std::abort();
  }
};

void BoardMemory(benchmark::State& state) {
  BigBoard b;
  wait_start_scan(b.engine->port(), b.engine->token());
  std::vector<std::unique_ptr<WsClient>> pages;
  for (int i = 0; i < 100; ++i) {
    pages.push_back(std::make_unique<WsClient>(b.engine->port(), "/ws?token=" + b.engine->token()));
    if (!pages.back()->open()) {
      state.SkipWithError("upgrade failed");
      return;
    }
  }
  std::atomic<bool> stop{false};
  std::vector<std::thread> readers;
  for (auto& p : pages)
    readers.emplace_back([&stop, c = p.get()] {
      while (!stop) c->read(200);
    });
  double start_mb = rss_mb(b.engine->pid());

  // The reference: SQLite writing the same board as JSON, in this process.
  std::vector<double> ref;
  {
    auto db = Db::open(b.tmp.path() / "pelk.db");
    for (int i = 0; i < 7 && db; ++i) {
      auto t0 = Clock::now();
      auto text = db->query_one(
          "SELECT json_group_array(json_object('after',after_id,'answer',answer,'ask',ask,'by',by_name,'col',col,"
          "'created',created,'crew_id',crew_id,'finished',finished,'id',id,'island_id',island_id,'note',note,"
          "'pri',pri,'proof',proof,'started',started,'title',title,'want',want)) "
          "FROM (SELECT * FROM tasks ORDER BY pri DESC, id)",
          {}, [](const Stmt& s) { return s.text(0); });
      benchmark::DoNotOptimize(text);
      ref.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    }
  }
  std::sort(ref.begin(), ref.end());

  HttpConnection c(b.engine->port());
  std::vector<double> ms;
  for (auto _ : state) {
    for (int i = 0; i < 100; ++i) {
      auto t0 = Clock::now();
      auto r = c.request("POST", "/api/state", {bearer(b.engine->token())});
      ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
      if (r.status != 200 || r.body.size() < 1000000) state.SkipWithError("state failed");
    }
  }
  ::usleep(500 * 1000);
  state.counters["rss_mb"] = rss_mb(b.engine->pid());
  state.counters["rss_start_mb"] = start_mb;
  state.counters["rss_empty_mb"] = rss_mb(fixture().engine->pid());
  std::sort(ms.begin(), ms.end());
  state.counters["state_median_ms"] = ms[ms.size() / 2];
  state.counters["state_p90_ms"] = ms[ms.size() * 9 / 10];
  state.counters["ref_sqlite_json_ms"] = ref[ref.size() / 2];
  stop = true;
  for (auto& t : readers) t.join();
}
BENCHMARK(BoardMemory)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void IdleMembers(benchmark::State& state) {
  constexpr int kIdle = 20;
  TempDir tmp;
  fs::create_directories(tmp.path() / "claude");
  fs::create_directories(tmp.path() / "project");
  const char* path = getenv("PATH");
  std::string fake = (fs::path(PELK_TEST_DATA_DIR).parent_path() / "fake_claude").string();
  Engine e({"--port", "0", "--data", (tmp.path() / "data").string(), "--exit-with-stdin"},
           {{"PATH", fake + ":" + (path ? path : "")}, {"FAKE_CLAUDE_DIR", (tmp.path() / "claude").string()}});
  if (!e.wait_up()) {
    state.SkipWithError("the engine did not start");
    return;
  }
  wait_start_scan(e.port(), e.token());
  auto call = [&](const std::string& cmd, const Json& args) {
    auto r = api(e.port(), e.token(), cmd, dump_json(args));
    auto j = parse_json(r.body);
    return j ? *j : Json();
  };
  call("settings.set", {{"key", "sandbox"}, {"value", "off"}});
  std::string island = call("island.add", {{"name", "Alpha"}, {"path", (tmp.path() / "project").string()}})["id"];
  std::vector<std::string> ids;
  for (int i = 0; i < kIdle; ++i)
    ids.push_back(call("crew.hire", {{"name", "Idle " + std::to_string(i)}, {"engine", "claude"},
                                     {"island_id", island}, {"lane", "WRITE"}})["id"]);
  ::sleep(1);
  for (auto _ : state) {
    auto [cpu0, sw0] = cpu_and_switches(e.pid());
    ::sleep(5);
    auto [cpu1, sw1] = cpu_and_switches(e.pid());
    for (const auto& id : ids) call("crew.say", {{"id", id}, {"text", "hello"}});
    // Every member answered its turn and is idle again, its process still up.
    bool idle = false;
    for (int i = 0; i < 200 && !idle; ++i) {
      Json st = call("state", Json::object());
      idle = st["crew"].size() == static_cast<size_t>(kIdle);
      for (const auto& m : st["crew"]) idle = idle && m["status"] == "idle";
      if (!idle) ::usleep(50 * 1000);
    }
    if (!idle) state.SkipWithError("the members did not come to rest");
    ::sleep(1);
    auto [cpu2, sw2] = cpu_and_switches(e.pid());
    ::sleep(5);
    auto [cpu3, sw3] = cpu_and_switches(e.pid());
    state.counters["idle_core_pct"] = (cpu3 - cpu2) / 5 * 100;
    state.counters["ref_no_members_core_pct"] = (cpu1 - cpu0) / 5 * 100;
    state.counters["switches_per_s"] = static_cast<double>(sw3 - sw2) / 5;
    state.counters["ref_no_members_switches_per_s"] = static_cast<double>(sw1 - sw0) / 5;
  }
}
BENCHMARK(IdleMembers)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
