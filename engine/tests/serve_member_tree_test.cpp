// What a member's agent starts ends with it, through the real engine: each
// fake agent (Claude Code and a terminal program) starts a job in a session
// of its own, with a process orphaned at once, and the member is stopped,
// fired, moved to another lane, ends by itself, or the engine ends or is
// killed. Nothing of the job may be left, and its marker file never appears.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <thread>

#include "base/clock.h"
#include "base/json.h"
#include "base/process_tree.h"
#include "support/engine.h"
#include "support/http_client.h"
#include "support/proc_view.h"
#include "support/temp_dir.h"

namespace pelk::test {
namespace {

namespace fs = std::filesystem;

// The job writes its marker this long after it started (and then lingers a
// minute); long enough that the engine acts well before that even on a busy
// machine.
constexpr int kJobSeconds = 8;

const fs::path kFakes = fs::path(PELK_TEST_DATA).parent_path();

bool eventually(const std::function<bool()>& done, int ms = 30000) {
  for (int waited = 0; waited < ms; waited += 20) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return done();
}

enum class Kind { claude, terminal };
// How the member's program runs: with the sandbox off, or on the full lane
// (which the sandbox leaves out).
enum class Run { sandbox_off, full_lane };

struct Member {
  std::string name;
  Kind kind;
  Run run;
  std::unique_ptr<TempDir> folder;
  std::string id;
  pid_t job = 0;        // the job's session id
  int64_t started = 0;  // when its job was seen running (steady ms)
};

// One engine with fake agents on PATH, and the members it runs.
class Squad {
 public:
  Squad() {
    std::ofstream(data / "engines.json") << R"([{"id":"faketerm","name":"Fake Term","bin":"fake_term"}])";
    std::ofstream(record / "script.json") << R"([{"orders": true}])";
    std::string path = (kFakes / "fake_claude").string() + ":" + (kFakes / "fake_terminal").string() + ":" +
                       std::getenv("PATH");
    engine = std::make_unique<Engine>(
        std::vector<std::string>{"--port", "0", "--data", data.path().string(), "--exit-with-stdin"},
        EnvChanges{{"PATH", path}, {"FAKE_CLAUDE_DIR", record.path().string()}});
  }
  bool up() { return engine->wait_up() && wait_start_scan(engine->port(), engine->token()); }

  Json call(const std::string& cmd, const Json& body) {
    auto r = api(engine->port(), engine->token(), cmd, dump_json(body));
    EXPECT_EQ(r.status, 200) << cmd << ": " << r.body;
    return r.status == 200 ? Json::parse(r.body) : Json();
  }

  // Hires each member in a folder of its own and has its agent start the job
  // (a program of fake_claude and its arguments); waits until every job runs
  // (it wrote `ready`; "job.sid" holds the job's session id).
  void start(std::vector<Member>& members, const std::string& job = "long_job " + std::to_string(kJobSeconds),
             const std::string& ready = "job.sid") {
    const std::string command = (kFakes / "fake_claude").string() + "/" + job;
    for (auto& m : members) {
      call("settings.set", {{"key", "sandbox"}, {"value", m.run == Run::sandbox_off ? "off" : "on"}});
      m.folder = std::make_unique<TempDir>();
      std::string island = call("island.add", {{"name", m.name}, {"path", m.folder->path().string()}})["id"];
      m.id = call("crew.hire", {{"name", m.name},
                                {"engine", m.kind == Kind::claude ? "claude" : "faketerm"},
                                {"island_id", island},
                                {"lane", m.run == Run::sandbox_off ? "WRITE" : "HOST"}})["id"];
      if (m.kind == Kind::claude) {
        call("crew.say", {{"id", m.id}, {"text", "run: " + command}});
      } else {
        call("pty.open", {{"id", m.id}});
        call("pty.input", {{"id", m.id}, {"data", "run " + command + "\r"}});
      }
      // The setting is read when the program starts: the next member's
      // waits until this one's job runs.
      ASSERT_TRUE(eventually([&] { return fs::exists(*m.folder / ready); })) << m.name << " never ran its job";
      m.started = steady_ms();
      if (ready != "job.sid") continue;
      std::ifstream(*m.folder / "job.sid") >> m.job;
      ASSERT_GT(m.job, 0) << m.name;
      ASSERT_FALSE(in_session(m.job).empty()) << m.name;
    }
  }

  TempDir data, record;
  std::unique_ptr<Engine> engine;
};

// No process is left in any member's job session, well before the job
// would end by itself.
void expect_jobs_gone(const std::vector<Member>& members) {
  auto gone = [&](const Member& m) { return in_session(m.job).empty(); };
  eventually([&] { return std::all_of(members.begin(), members.end(), gone); });
  for (const auto& m : members) EXPECT_TRUE(gone(m)) << m.name << " left its job running";
}

// Once every job's time has passed, none of their markers appeared.
void expect_no_marker(const std::vector<Member>& members) {
  int64_t last = 0;
  for (const auto& m : members) last = std::max(last, m.started);
  // The job's own deadline is the event waited for here: past it, a marker
  // would be there.
  int64_t due = last + kJobSeconds * 1000 + 1500;
  while (steady_ms() < due) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  for (const auto& m : members) EXPECT_FALSE(fs::exists(*m.folder / "marker")) << m.name << "'s job went on";
}

std::vector<Member> one_of_each(const std::string& action) {
  std::vector<Member> out;
  for (Kind k : {Kind::claude, Kind::terminal})
    for (Run r : {Run::sandbox_off, Run::full_lane}) {
      Member m;
      m.name = action + (k == Kind::claude ? " Claude" : " Term") + (r == Run::sandbox_off ? " Open" : " Full");
      m.kind = k;
      m.run = r;
      out.push_back(std::move(m));
    }
  return out;
}

TEST(MemberTree, NothingOutlivesAStopAFireALaneChangeOrTheAgentsOwnEnd) {
  Squad squad;
  ASSERT_TRUE(squad.up()) << squad.engine->out();
  struct Case {
    std::string action;
    std::function<void(Squad&, const Member&)> act;
  } cases[] = {
      {"Stop", [](Squad& s, const Member& m) { s.call("crew.stop", {{"id", m.id}}); }},
      {"Fire", [](Squad& s, const Member& m) { s.call("crew.fire", {{"id", m.id}}); }},
      {"Lane",
       [](Squad& s, const Member& m) {
         s.call("crew.lane", {{"id", m.id}, {"lane", m.run == Run::sandbox_off ? "HOST" : "WRITE"}});
       }},
      {"Exit",
       [](Squad& s, const Member& m) {
         if (m.kind == Kind::claude)
           s.call("crew.say", {{"id", m.id}, {"text", "exit: 0"}});
         else
           s.call("pty.input", {{"id", m.id}, {"data", "bye\r"}});
       }},
  };
  std::vector<Member> all;
  for (const auto& c : cases) {
    auto members = one_of_each(c.action);
    squad.start(members);
    if (::testing::Test::HasFatalFailure()) return;
    for (const auto& m : members) c.act(squad, m);
    expect_jobs_gone(members);
    for (auto& m : members) all.push_back(std::move(m));
  }
  expect_no_marker(all);
  squad.engine->close_stdin();
  EXPECT_EQ(squad.engine->wait_exit(30000), 0);
}

TEST(MemberTree, AProcessWhoseMainThreadEndedGoesWithAStop) {
  // Its main thread shows as a zombie while its other thread runs on.
  Squad squad;
  ASSERT_TRUE(squad.up()) << squad.engine->out();
  auto members = one_of_each("Threads");
  squad.start(members, "threads_job");
  if (::testing::Test::HasFatalFailure()) return;
  for (const auto& m : members) {
    ProcessEntry e;
    EXPECT_TRUE(eventually([&] { return read_process(m.job, e) && e.state == 'Z' && e.alive(); })) << m.name;
    squad.call("crew.stop", {{"id", m.id}});
  }
  expect_jobs_gone(members);
  squad.engine->close_stdin();
  EXPECT_EQ(squad.engine->wait_exit(30000), 0);
}

TEST(MemberTree, WhatAnAgentsCommandsOrphanIsReapedAsItEnds) {
  Squad squad;
  ASSERT_TRUE(squad.up()) << squad.engine->out();
  auto members = one_of_each("Orphans");
  squad.start(members, "orphans_job 5", "orphans.started");
  if (::testing::Test::HasFatalFailure()) return;
  // The orphans end a second after they started: ten seconds later none of
  // them is a zombie, below the engine or any agent.
  auto zombies = [&] {
    std::vector<pid_t> out;
    for (const auto& e : descendants_of(list_processes(), squad.engine->pid()))
      if (!e.alive()) out.push_back(e.pid);
    return out;
  };
  int64_t due = 0;
  for (const auto& m : members) due = std::max(due, m.started + 11000);
  std::vector<pid_t> left;
  EXPECT_TRUE(eventually([&] { return (left = zombies()).empty(); },
                         static_cast<int>(std::max<int64_t>(due - steady_ms(), 0))))
      << left.size() << " zombies left";
  for (const auto& m : members) squad.call("crew.stop", {{"id", m.id}});
  squad.engine->close_stdin();
  EXPECT_EQ(squad.engine->wait_exit(30000), 0);
}

TEST(MemberTree, NothingOutlivesTheEngine) {
  struct Case {
    const char* how;
    std::function<void(Engine&)> end;
    int code;  // the engine's exit code
  } cases[] = {
      {"End of input", [](Engine& e) { e.close_stdin(); }, 0},
      {"Terminate", [](Engine& e) { e.signal(SIGTERM); }, 0},
      {"Hang up", [](Engine& e) { e.signal(SIGHUP); }, 0},
      // No stop runs: what the agents started goes with the engine all the same.
      {"Kill", [](Engine& e) { e.signal(SIGKILL); }, 128 + SIGKILL},
  };
  std::vector<Member> all;
  std::vector<std::unique_ptr<Squad>> squads;
  for (const auto& c : cases) {
    auto& squad = *squads.emplace_back(std::make_unique<Squad>());
    ASSERT_TRUE(squad.up()) << squad.engine->out();
    auto members = one_of_each(c.how);
    squad.start(members);
    if (::testing::Test::HasFatalFailure()) return;
    // Every process below the engine now: the agents' parents, the agents,
    // their commands and the jobs those left running.
    std::vector<ProcessEntry> tree = descendants_of(list_processes(), squad.engine->pid());
    c.end(*squad.engine);
    EXPECT_EQ(squad.engine->wait_exit(30000), c.code) << c.how;
    expect_jobs_gone(members);
    auto running = [&] {
      std::vector<pid_t> out;
      for (const auto& e : tree)
        if (ProcessEntry now; read_process(e.pid, now) && now.alive()) out.push_back(e.pid);
      return out;
    };
    std::vector<pid_t> left;
    EXPECT_TRUE(eventually([&] { return (left = running()).empty(); }))
        << c.how << ": " << left.size() << " of the engine's " << tree.size() << " processes run on";
    for (auto& m : members) all.push_back(std::move(m));
  }
  expect_no_marker(all);
}

}  // namespace
}  // namespace pelk::test
