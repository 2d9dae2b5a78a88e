// The board at scale on a real hub: 10,000 todos and 100 members.
//   SqliteJsonBoard  the reference: SQLite itself writing the same rows as JSON
//                    (json_group_array(json_object(...)) over the board);
//   StateSnapshot    one "state" as the command API writes it, board unchanged;
//   StateAfterChange the same after one todo changed;
//   EmitTasks        one "tasks" event (the whole board), board unchanged;
//   EmitTasksAfterChange  one todo changed, then its "tasks" event;
//   DispatchRun      one dispatch run over 10,000 free todos in 'doing' that
//                    hands one job to each free member. With /running the
//                    members' Claude Code is already up between turns, so the
//                    run is the board's own work; without it each job starts
//                    a process too.
// Every row carries `ref_ms`, the reference measured in the same run just
// before it (median of 7), and `x_ref`, the row's time over it.
// Run by hand: build/bin/board_bench
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/line_queue.h"
#include "commands/commands.h"
#include "commands/dispatch.h"
#include "db/db.h"
#include "hub/hub.h"
#include "hub/session_table.h"

namespace {

using namespace pelk;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int kTodos = 10000;
constexpr int kMembers = 100;

constexpr const char* kSqliteJson =
    "SELECT json_group_array(json_object('after',after_id,'answer',answer,'ask',ask,'by',by_name,'col',col,"
    "'created',created,'crew_id',crew_id,'finished',finished,'id',id,'island_id',island_id,'note',note,"
    "'pri',pri,'proof',proof,'started',started,'title',title,'want',want)) "
    "FROM (SELECT * FROM tasks ORDER BY pri DESC, id)";

struct Board {
  fs::path dir;
  std::shared_ptr<Hub> hub;
  // The receiving ends of the running members' line queues.
  std::vector<std::shared_ptr<LineQueue>> queues;

  Board() {
    std::string tmpl = (fs::temp_directory_path() / "board-bench-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) std::abort();
    dir = tmpl;
    fs::create_directories(dir / "data");
    fs::create_directories(dir / "project");
    hub = *Hub::open(dir / "data", "/usr/bin/pelk");
    auto db = hub->lock_db();
    (void)db->exec("BEGIN");
    (void)db->exec("INSERT INTO islands(id,name,path,created) VALUES('i1','Alpha',?1,1)", {(dir / "project").string()});
    for (int i = 0; i < kMembers; ++i) {
      std::string id = "m" + std::to_string(i);
      (void)db->exec("INSERT INTO crew(id,name,engine,role,island_id,lane,face,created) "
                     "VALUES(?1,?2,'claude','Builder','i1','WRITE','gunner',?3)",
                     {id, "Member " + std::to_string(i), int64_t{i}});
    }
    for (int i = 0; i < kTodos; ++i) {
      (void)db->exec("INSERT INTO tasks(title,col,island_id,note,pri,created) VALUES(?1,'doing','i1',?2,?3,?4)",
                     {"Todo number " + std::to_string(i), "Some notes for the todo", int64_t{i % 7 == 0}, int64_t{i}});
    }
    (void)db->exec("COMMIT");
  }
  ~Board() {
    hub.reset();
    std::error_code ec;
    fs::remove_all(dir, ec);
  }

  // Every todo free again and every member idle, with an empty chat; with
  // `running`, each member's Claude Code is up between turns.
  void reset(bool running = false) {
    {
      auto db = hub->lock_db();
      (void)db->exec("UPDATE tasks SET crew_id=NULL, started=NULL WHERE crew_id IS NOT NULL");
      (void)db->exec("DELETE FROM messages");
    }
    queues.clear();
    hub->sessions.with_all([&](SessionTable::Map& all) {
      all.clear();
      if (!running) return;
      for (int i = 0; i < kMembers; ++i) {
        auto [queue, sender] = make_line_queue();
        Session s = Session::make();
        s.lines.emplace(std::move(sender));
        all.emplace("m" + std::to_string(i), std::move(s));
        queues.push_back(std::move(queue));
      }
    });
  }

  // One todo's title changes (a write any command could make).
  void change_one(int n) {
    auto db = hub->lock_db();
    (void)db->exec("UPDATE tasks SET title=?2 WHERE id=?1", {int64_t{1 + n % kTodos}, "Changed " + std::to_string(n)});
  }
};

Board& board() {
  static Board b;
  return b;
}

double ms_since(Clock::time_point t0) { return std::chrono::duration<double, std::milli>(Clock::now() - t0).count(); }

// The reference: SQLite writing the board as JSON text, median of 7.
double reference_ms(Board& b) {
  std::vector<double> ms;
  for (int i = 0; i < 7; ++i) {
    auto t0 = Clock::now();
    auto db = b.hub->lock_db();
    auto text = db->query_one(kSqliteJson, {}, [](const Stmt& s) { return s.text(0); });
    if (!text || !*text || (*text)->size() < 1000) std::abort();
    benchmark::DoNotOptimize(text);
    ms.push_back(ms_since(t0));
  }
  std::sort(ms.begin(), ms.end());
  return ms[ms.size() / 2];
}

// Times each iteration by hand (so the untimed setup stays out) and reports
// median and p90 beside the reference.
template <class Setup, class Body>
void timed(benchmark::State& state, Setup setup, Body body) {
  Board& b = board();
  double ref = reference_ms(b);
  std::vector<double> ms;
  for (auto _ : state) {
    setup();
    auto t0 = Clock::now();
    body();
    double t = ms_since(t0);
    ms.push_back(t);
    state.SetIterationTime(t / 1000);
  }
  std::sort(ms.begin(), ms.end());
  state.counters["median_ms"] = ms[ms.size() / 2];
  state.counters["p90_ms"] = ms[ms.size() * 9 / 10];
  state.counters["ref_ms"] = ref;
  state.counters["x_ref"] = ms[ms.size() / 2] / ref;
}

void SqliteJsonBoard(benchmark::State& state) {
  Board& b = board();
  b.reset();
  timed(state, [] {}, [&] {
    auto db = b.hub->lock_db();
    auto text = db->query_one(kSqliteJson, {}, [](const Stmt& s) { return s.text(0); });
    benchmark::DoNotOptimize(text);
  });
}
BENCHMARK(SqliteJsonBoard)->Unit(benchmark::kMillisecond)->Iterations(20)->UseManualTime();

void StateSnapshot(benchmark::State& state) {
  Board& b = board();
  b.reset();
  (void)command_text(*b.hub, "state", Json::object());
  timed(state, [] {}, [&] {
    auto r = command_text(*b.hub, "state", Json::object());
    if (!r) state.SkipWithError(r.error().text.c_str());
    benchmark::DoNotOptimize(r);
  });
}
BENCHMARK(StateSnapshot)->Unit(benchmark::kMillisecond)->Iterations(40)->UseManualTime();

void StateAfterChange(benchmark::State& state) {
  Board& b = board();
  b.reset();
  int n = 0;
  timed(state, [&] { b.change_one(n++); }, [&] {
    auto r = command_text(*b.hub, "state", Json::object());
    if (!r) state.SkipWithError(r.error().text.c_str());
    benchmark::DoNotOptimize(r);
  });
}
BENCHMARK(StateAfterChange)->Unit(benchmark::kMillisecond)->Iterations(40)->UseManualTime();

void EmitTasks(benchmark::State& state) {
  Board& b = board();
  b.reset();
  b.hub->emit_tasks();
  timed(state, [] {}, [&] { b.hub->emit_tasks(); });
}
BENCHMARK(EmitTasks)->Unit(benchmark::kMillisecond)->Iterations(40)->UseManualTime();

void EmitTasksAfterChange(benchmark::State& state) {
  Board& b = board();
  b.reset();
  b.hub->emit_tasks();
  int n = 0;
  timed(state, [&] { b.change_one(n++); }, [&] { b.hub->emit_tasks(); });
}
BENCHMARK(EmitTasksAfterChange)->Unit(benchmark::kMillisecond)->Iterations(40)->UseManualTime();

// One dispatch run with `free` of the members free (the others hold a todo).
void DispatchRun(benchmark::State& state) {
  Board& b = board();
  const int64_t free = state.range(0);
  const bool running = state.range(1) != 0;
  auto setup = [&] {
    b.reset(running);
    auto db = b.hub->lock_db();
    for (int64_t i = free; i < kMembers; ++i)
      (void)db->exec("UPDATE tasks SET crew_id=?1 WHERE id=?2", {"m" + std::to_string(i), int64_t{kTodos} - i});
  };
  timed(state, setup, [&] { dispatch_todos(*b.hub); });
  auto db = b.hub->lock_db();
  auto n = db->query_one("SELECT COUNT(*) FROM tasks WHERE crew_id IS NOT NULL", {},
                         [](const Stmt& s) { return s.integer(0); });
  state.counters["held"] = static_cast<double>(**n);
}
BENCHMARK(DispatchRun)
    ->ArgNames({"free", "running"})
    ->Args({0, 1})
    ->Args({1, 1})
    ->Args({kMembers, 1})
    ->Args({1, 0})
    ->Args({kMembers, 0})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(5)
    ->UseManualTime();

}  // namespace

BENCHMARK_MAIN();
