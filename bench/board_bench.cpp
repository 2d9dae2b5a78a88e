// The board at scale on a real hub: 10,000 todos and 100 members.
//   StateSnapshot  one "state" command (the whole snapshot a web client reads);
//   EmitTasks      one "tasks" event (the whole board, sent on every change);
//   DispatchRun    one dispatch run over 10,000 free todos in 'doing' that
//                  hands one job to each of the 100 free members.
// Run by hand: build/bin/board_bench
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <string>

#include "base/json.h"
#include "hub/dispatch.h"
#include "hub/hub.h"

namespace {

using namespace pelk;
namespace fs = std::filesystem;

constexpr int kTodos = 10000;
constexpr int kMembers = 100;

struct Board {
  fs::path dir;
  std::shared_ptr<Hub> hub;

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

  // Every todo free again and every member idle, with an empty chat.
  void reset() {
    {
      auto db = hub->lock_db();
      (void)db->exec("UPDATE tasks SET crew_id=NULL, started=NULL WHERE crew_id IS NOT NULL");
      (void)db->exec("DELETE FROM messages");
    }
    std::lock_guard<std::mutex> g(hub->sessions_mutex);
    hub->sessions.clear();
  }
};

Board& board() {
  static Board b;
  return b;
}

void StateSnapshot(benchmark::State& state) {
  Board& b = board();
  b.reset();
  for (auto _ : state) {
    auto r = b.hub->command("state", Json::object());
    if (!r) state.SkipWithError(r.error().text.c_str());
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(StateSnapshot)->Unit(benchmark::kMillisecond)->Iterations(20);

void EmitTasks(benchmark::State& state) {
  Board& b = board();
  b.reset();
  for (auto _ : state) b.hub->emit_tasks();
}
BENCHMARK(EmitTasks)->Unit(benchmark::kMillisecond)->Iterations(20);

// One dispatch run with `free` of the members free (the others hold a todo).
void DispatchRun(benchmark::State& state) {
  Board& b = board();
  const int64_t free = state.range(0);
  for (auto _ : state) {
    state.PauseTiming();
    b.reset();
    {
      auto db = b.hub->lock_db();
      for (int64_t i = free; i < kMembers; ++i)
        (void)db->exec("UPDATE tasks SET crew_id=?1 WHERE id=?2", {"m" + std::to_string(i), int64_t{kTodos} - i});
    }
    state.ResumeTiming();
    dispatch_todos(*b.hub);
  }
  auto db = b.hub->lock_db();
  auto n = db->query_one("SELECT COUNT(*) FROM tasks WHERE crew_id IS NOT NULL", {},
                         [](const Stmt& s) { return s.integer(0); });
  state.counters["held"] = static_cast<double>(**n);
}
BENCHMARK(DispatchRun)->Arg(0)->Arg(1)->Arg(kMembers)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace

BENCHMARK_MAIN();
