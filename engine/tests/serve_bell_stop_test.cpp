// A member stopped, or moved to another lane, while one of its bells is open,
// through the real engine: the fake Claude Code runs the real hook, the bell
// opens, and the member must come to rest and take work again; a lane change
// hands its job out again.
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <thread>

#include "fake_claude_serve.h"

namespace pelk::test {
namespace {

class BellStop : public FakeClaudeServe {
 protected:
  void SetUp() override {
    FakeClaudeServe::SetUp();
    // The member's first start reads its job, then asks to write outside its
    // look lane and waits on the hook; later starts answer every line with a turn.
    Json event = {{"hook_event_name", "PreToolUse"},
                  {"tool_name", "Write"},
                  {"tool_input", {{"file_path", (project / "new.c").string()}, {"content", "x"}}}};
    script(1, Json::array({Json{{"read", true}}, Json{{"hook", event}}, Json{{"read", true}}}));
  }
  // Starts a job whose tool call rings a bell, and waits until it is open.
  uint64_t open_bell() {
    doing("First");
    EXPECT_TRUE(eventually([&] { return call("state")["needs"].size() == 1; }));
    EXPECT_EQ(member()["status"], "waiting");
    return call("state")["needs"][0]["id"];
  }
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

// The engine's end drops the bell's wait with the rest of its run time; the
// bell itself, still open in the hub, must hold nothing of that run time.
TEST_F(BellStop, AnEngineEndingWhileABellIsOpenEndsCleanly) {
  open_bell();
  engine->close_stdin();
  EXPECT_EQ(engine->wait_exit(), 0) << engine->err();
}

}  // namespace
}  // namespace pelk::test
