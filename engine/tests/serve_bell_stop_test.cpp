// A member stopped, or moved to another lane, while one of its bells is open,
// through the real engine: the fake Claude Code runs the real hook, the bell
// opens, and the member must come to rest and take work again; a lane change
// hands its job out again.
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <thread>

#include "base/json.h"
#include "support/engine.h"
#include "support/http_client.h"
#include "support/temp_dir.h"

namespace pelk::test {
namespace {

class BellStop : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string path = std::string(PELK_TEST_DATA) + "/../fake_claude:" + std::getenv("PATH");
    engine = std::make_unique<Engine>(
        std::vector<std::string>{"--port", "0", "--data", data.path().string(), "--exit-with-stdin"},
        EnvChanges{{"PATH", path}, {"FAKE_CLAUDE_DIR", record.path().string()}});
    ASSERT_TRUE(engine->wait_up()) << engine->out();
    // The start-up scan runs the program once for its version; it is behind us.
    ASSERT_TRUE(wait_start_scan(engine->port(), engine->token()));
    probes = starts();
    // The member's first start reads its job, then asks to write outside its
    // look lane and waits on the hook; later starts answer every line with a turn.
    Json event = {{"hook_event_name", "PreToolUse"},
                  {"tool_name", "Write"},
                  {"tool_input", {{"file_path", (project / "new.c").string()}, {"content", "x"}}}};
    std::ofstream(record / ("script-" + std::to_string(probes + 1) + ".json"))
        << dump_json(Json::array({Json{{"read", true}}, Json{{"hook", event}}, Json{{"read", true}}}));
    call("settings.set", {{"key", "sandbox"}, {"value", "off"}});
    island = call("island.add", {{"name", "Reef"}, {"path", project.path().string()}})["id"];
    gunner = call("crew.hire", {{"name", "Gunner"}, {"engine", "claude"}, {"island_id", island}, {"lane", "READ"}})["id"];
  }
  void TearDown() override {
    engine->close_stdin();
    EXPECT_EQ(engine->wait_exit(), 0);
  }

  Json call(const std::string& cmd, const Json& body = Json::object()) {
    auto r = api(engine->port(), engine->token(), cmd, dump_json(body));
    EXPECT_EQ(r.status, 200) << cmd << ": " << r.body;
    return r.status == 200 ? Json::parse(r.body) : Json();
  }
  int64_t doing(const std::string& title) {
    int64_t id = call("task.add", {{"title", title}, {"island_id", island}})["id"];
    call("task.move", {{"id", id}, {"col", "doing"}});
    return id;
  }
  // One entry of the state's list `key` by its id.
  Json entry(const char* key, const Json& id) {
    Json state = call("state");
    for (auto& e : state[key])
      if (e["id"] == id) return e;
    return Json();
  }
  Json member() { return entry("crew", gunner); }
  Json todo(int64_t id) { return entry("tasks", id); }
  size_t starts() {
    std::ifstream in(record / "calls.jsonl");
    size_t n = 0;
    for (std::string line; std::getline(in, line);) n += !line.empty();
    return n;
  }
  static bool eventually(const std::function<bool()>& done) { return wait_until(done, kEventWaitMs, 20); }
  // Starts a job whose tool call rings a bell, and waits until it is open.
  uint64_t open_bell() {
    doing("First");
    EXPECT_TRUE(eventually([&] { return call("state")["needs"].size() == 1; }));
    EXPECT_EQ(member()["status"], "waiting");
    return call("state")["needs"][0]["id"];
  }

  TempDir data, project, record;
  std::unique_ptr<Engine> engine;
  std::string island, gunner;
  size_t probes = 0;  // starts of the program before the member's first
};

TEST_F(BellStop, AMemberStoppedDuringABellRestsAndTakesTheNextTodo) {
  open_bell();
  call("crew.stop", {{"id", gunner}});
  EXPECT_EQ(call("state")["needs"], Json::array());
  // The denied bell's vetting ends at a moment of its own; give it time to
  // (wrongly) put the member back to work.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_EQ(member()["status"], "idle");
  EXPECT_EQ(member()["label"], "off watch");

  int64_t next = doing("Second");
  EXPECT_TRUE(eventually([&] { return starts() == probes + 2; }));
  // The first todo was freed by the stop: one of the two is the member's now.
  int64_t first = next - 1;
  EXPECT_TRUE(todo(first)["crew_id"] == gunner || todo(next)["crew_id"] == gunner);
}

TEST_F(BellStop, AMemberMovedToAnotherLaneDuringABellRestsAndALateAnswerLeavesItThere) {
  uint64_t bell = open_bell();
  call("crew.lane", {{"id", gunner}, {"lane", "WRITE"}});
  // Its process is gone, so nothing waits for the commander any more.
  EXPECT_TRUE(eventually([&] { return member()["status"] == "idle"; })) << dump_json(member());
  call("need.answer", {{"id", bell}, {"answer", "grant"}});
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_EQ(member()["status"], "idle") << dump_json(member());

  // Its next turn starts a new process on the new lane.
  call("crew.say", {{"id", gunner}, {"text", "carry on"}});
  EXPECT_TRUE(eventually([&] { return starts() == probes + 2; }));
  EXPECT_TRUE(eventually([&] { return member()["status"] == "idle"; })) << dump_json(member());
}

TEST_F(BellStop, AMemberMovedToAnotherLaneMidJobGetsTheJobAgain) {
  open_bell();
  int64_t first = call("state")["tasks"][0]["id"];
  call("crew.lane", {{"id", gunner}, {"lane", "WRITE"}});
  // The cut turn's todo is not left held by a member at rest: a new process
  // on the new lane takes the job, and the end of its turn asks the commander.
  EXPECT_TRUE(eventually([&] { return starts() == probes + 2; }));
  EXPECT_TRUE(eventually([&] { return todo(first)["col"] == "wait"; })) << dump_json(todo(first));
  EXPECT_EQ(todo(first)["crew_id"], gunner);
  EXPECT_EQ(todo(first)["ask"], "Gunner stopped before finishing this. Their last word: \"Aye.\"");
}

}  // namespace
}  // namespace pelk::test
