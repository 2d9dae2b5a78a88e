// The board across a restart of the real engine: a todo in doing that nobody
// held is handed out as soon as the engine serves again.
#include <chrono>
#include <thread>

#include "squad_engine_fixture.h"

namespace pelk::test {
namespace {

namespace fs = std::filesystem;

class Restart : public SquadEngineTest {
 protected:
  Json todo(int64_t id) {
    Json state = call("state", Json::object());
    for (const auto& t : state["tasks"])
      if (t["id"] == id) return t;
    return nullptr;
  }
  // Polls the board until todo `id` satisfies `match`; false after a minute.
  bool wait_todo(int64_t id, const std::function<bool(const Json&)>& match) {
    return test::wait_until([&] {
      Json t = todo(id);
      return !t.is_null() && match(t);
    }, test::kEventWaitMs, 50);
  }
};

TEST_F(Restart, AFreeTodoInDoingIsHandedOutWhenTheEngineServesAgain) {
  fs::path project = tmp.path / "project";
  fs::create_directories(project);
  call("settings.set", {{"key", "sandbox"}, {"value", "off"}});
  std::string island = call("island.add", {{"name", "Alpha"}, {"path", project.string()}})["id"];
  std::string gunner =
      call("crew.hire", {{"name", "Gunner"}, {"engine", "claude"}, {"island_id", island}, {"lane", "WRITE"}})["id"];

  // Gunner is busy with the first; the second waits in doing for a free member.
  int64_t first = call("task.add", {{"title", "First"}, {"island_id", island}})["id"];
  call("task.move", {{"id", first}, {"col", "doing"}});
  ASSERT_TRUE(wait_todo(first, [&](const Json& t) { return t["crew_id"] == gunner; }));
  int64_t second = call("task.add", {{"title", "Second"}, {"island_id", island}})["id"];
  call("task.move", {{"id", second}, {"col", "doing"}});
  Json waiting = todo(second);
  EXPECT_EQ(waiting["col"], "doing");
  EXPECT_TRUE(waiting["crew_id"].is_null());

  // The engine ends as a power cut ends it, and starts again.
  kill_group();
  ASSERT_NO_FATAL_FAILURE(start());

  // What Gunner held waits for the commander; the free one goes to Gunner,
  // who is at rest, with no other event to set it off.
  EXPECT_TRUE(wait_todo(second, [&](const Json& t) { return t["col"] == "doing" && t["crew_id"] == gunner; }));
  Json held = todo(first);
  EXPECT_EQ(held["col"], "wait");
  EXPECT_EQ(held["ask"], "The engine stopped while Gunner was on this. Send it back out when you're ready.");
}

}  // namespace
}  // namespace pelk::test
