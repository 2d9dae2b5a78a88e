// A real hub with a run time, a mission folder, and the fake Claude Code
// program first on PATH, recording into a folder of its own.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include "commands/dispatch.h"
#include "db/db.h"
#include "hub/broadcast.h"
#include "hub/dispatcher.h"
#include "hub/run_later.h"
#include "hub/session_table.h"
#include "sessions/stop_member.h"
#include "hub_fixture.h"

namespace pelk::testing {

// The folder beside the test data folder that holds the fake `claude` program; SetUp puts it first
// on PATH so a member's "claude" start finds the fake before any real install.
inline const fs::path kFakeClaudeDir = fs::path(PELK_TEST_DATA).parent_path() / "fake_claude";

/// Waits up to `ms` for `done`, checking every 10 ms.
inline bool eventually(const std::function<bool()>& done, int ms = test::kEventWaitMs) {
  // Callers wrap the result in ASSERT_TRUE or EXPECT_TRUE, so a false result means the condition
  // never held within the wait.
  return test::wait_until(done, ms);
}

/// The JSON lines of a file (none when it is missing).
inline std::vector<Json> json_lines(const fs::path& file) {
  // A missing file leaves the stream failed, so the loop never runs and the result is empty rather
  // than an error.
  std::vector<Json> out;
  std::ifstream in(file);
  std::string line;
  while (std::getline(in, line))
    if (!line.empty()) out.push_back(Json::parse(line));
  return out;
}

// Gives each test a temporary folder with the hub's data, the mission folder "reef" and the fake's
// record folder, a hub run by two io threads, island i1 "Reef" bound to the mission folder, and
// member m1 "Rook" on the claude engine. Each test then writes the fake's steps with script() and
// reads back calls(), stdin_lines(), chat() and events().
class ClaudeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The folders must exist before open_hub and before the fake writes its records into `record`.
    fs::create_directories(dir.path / "data");
    fs::create_directories(mission);
    fs::create_directories(record);
    auto h = test::open_hub(dir.path / "data", PELK_BIN);
    // An ASSERT in SetUp only returns from SetUp, so on failure `hub` stays null and the test body
    // still runs against it.
    ASSERT_TRUE(h.ok()) << h.error().full();
    hub = *h;
    // Two threads let the hub's run time work while a test thread blocks in eventually(); the work
    // guard keeps io.run() from returning while no work is queued.
    for (int i = 0; i < 2; ++i) threads.emplace_back([this] { io.run(); });
    set_run_time(*hub, io.get_executor());
    set_dispatcher(*hub, [](Hub& h) { dispatch_todos(h); });  // as the serve code does: a turn's end hands out todos
    // getenv may return null, so an unset PATH is saved as an empty string; TearDown puts this
    // value back.
    old_path = getenv("PATH") ? getenv("PATH") : "";
    setenv("PATH", (kFakeClaudeDir.string() + ":" + old_path).c_str(), 1);
    // The fake reads its scripts from this folder and writes calls.jsonl and stdin.jsonl into it,
    // as script(), calls() and stdin_lines() expect.
    setenv("FAKE_CLAUDE_DIR", record.c_str(), 1);
    // Subscribing before the rows below are added lets events() see every event from here on.
    sub = test::events_of(*hub).subscribe();
    {
      // The braces release this lock before sql() below takes it again.
      auto db = test::lock_db(*hub);
      // With the sandbox off, members start the fake directly; ClaudeSandboxTest turns it back on.
      ASSERT_TRUE(db->set_setting("sandbox", "off").ok());
    }
    // The island's path is the mission folder, which the turn tests expect as the child's working
    // folder.
    sql("INSERT INTO islands(id,name,path,created) VALUES('i1','Reef',?1,1)", {mission.string()});
    add_member("m1", "Rook");
  }

  // Members are stopped first and their processes given time to end, then any left are killed; the
  // io threads are let go only after that, and PATH is restored last.
  void TearDown() override {
    stop_member(*hub, "m1");
    stop_member(*hub, "m2");
    // The result is ignored: whatever is still alive is killed on the next line anyway.
    eventually([] { return live_agent_count() == 0; });
    kill_all_agents();
    // Dropping the guard lets run() return once its work is done, stop() makes it return now, and
    // only then can the joins below finish.
    guard.reset();
    io.stop();
    for (auto& t : threads) t.join();
    setenv("PATH", old_path.c_str(), 1);
  }

  // Parameters bind to ?1, ?2 and so on in order; a failing ASSERT here ends only this helper, not
  // the calling test.
  void sql(const std::string& stmt, const std::vector<SqlValue>& params = {}) {
    auto db = test::lock_db(*hub);
    auto st = db->exec(stmt, params);
    ASSERT_TRUE(st.ok()) << stmt << ": " << st.error().full();
  }

  // Every member added here joins island i1 on the WRITE lane; only the id, name, role and engine
  // vary.
  void add_member(const std::string& id, const std::string& name, const std::string& role = "Builder",
                  const std::string& engine = "claude") {
    sql("INSERT INTO crew(id,name,engine,role,island_id,lane,face,created) VALUES(?1,?2,?3,?4,'i1','WRITE',"
        "'gunner',1)",
        {id, name, engine, role});
  }

  /// The steps of the fake program's next start (or of start N).
  void script(const Json& steps, int n = 0) {
    // n = 0 writes script.json and n = 2 writes script-2.json; the whole step list goes on one
    // line, and the temporary stream is closed at the end of the statement, so the file is
    // complete before a turn starts.
    std::ofstream(record / (n ? "script-" + std::to_string(n) + ".json" : "script.json")) << steps.dump();
  }

  // calls.jsonl holds one record per start of the fake (argv, env, cwd, fds); stdin.jsonl holds
  // each input line it read.
  std::vector<Json> calls() { return json_lines(record / "calls.jsonl"); }
  std::vector<Json> stdin_lines() { return json_lines(record / "stdin.jsonl"); }

  /// The member's stored chat bodies, oldest first.
  std::vector<Json> chat(const std::string& id = "m1") {
    auto db = test::lock_db(*hub);
    auto r = db->recent_messages(id, 1000);
    // A failed query yields an empty list, so a test sees "no chat" instead of a thrown error.
    return r ? *r : std::vector<Json>{};
  }
  std::vector<Json> chat_of_kind(const std::string& kind, const std::string& id = "m1") {
    std::vector<Json> out;
    for (auto& m : chat(id))
      if (m.value("kind", "") == kind) out.push_back(m);
    return out;
  }

  /// Every event sent so far (kept across calls).
  std::vector<Json>& events() {
    // drain takes only what arrived since the last call, so appending to `seen` makes repeated
    // calls cumulative; the reference stays valid for the fixture's life.
    for (auto& e : drain(*sub)) seen.push_back(std::move(e));
    return seen;
  }

  std::string status(const std::string& id = "m1") {
    // "" means the member has no session at all, which differs from "idle".
    return test::sessions_of(*hub).with(id, [](const Session* s) { return s ? status_word(s->status) : ""; });
  }
  bool running(const std::string& id = "m1") {
    // True only while a session exists and holds a value in `lines`.
    return test::sessions_of(*hub).with(id, [](const Session* s) { return s && s->lines.has_value(); });
  }
  std::optional<std::string> session_id(const std::string& id = "m1") {
    auto db = test::lock_db(*hub);
    auto m = db->get_member(id);
    // nullopt when the lookup fails, the member is gone, or no session id has been stored yet.
    return m && *m ? (*m)->session_id : std::nullopt;
  }

  TempDir dir;
  // Declared after `dir`, so `dir.path` already exists when these paths are built.
  fs::path mission = dir.path / "reef";
  fs::path record = dir.path / "record";
  std::shared_ptr<Hub> hub;
  boost::asio::io_context io;
  // Built with the fixture, before SetUp starts the io threads, so run() never sees an empty queue
  // and returns early.
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> guard{io.get_executor()};
  std::vector<std::thread> threads;
  std::string old_path;
  std::unique_ptr<Subscription> sub;
  // Every event drained so far, in arrival order; events() appends to it and tests may also read
  // it directly.
  std::vector<Json> seen;
};

}  // namespace pelk::testing
