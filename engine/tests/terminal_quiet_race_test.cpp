// A terminal that turns working while the engine marks it quiet, or clears
// that mark, keeps its new state: each check and its change are one step.
#include "commands/quiet.h"
#include "hub/member_state.h"
#include "hub/session_table.h"
#include "hub/step_hook.h"
#include "sessions/terminal_input.h"
#include "sessions/terminal_pump.h"
#include "terminal_fixture.h"

namespace pelk::testing {
namespace {

// The watch never fires by itself here: the test marks the member quiet.
class QuietRaceTest : public TerminalTest {
 protected:
  static void SetUpTestSuite() {
    TerminalTest::SetUpTestSuite();
    ::setenv("PELK_TEST_QUIET_MS", "3600000", 1);
  }

  void TearDown() override {
    set_step_hook(nullptr);
    TerminalTest::TearDown();
  }

  MemberStatus status_of(const std::string& id) {
    return test::sessions_of(*hub).with(id, [](const Session* s) { return s ? s->status : MemberStatus::idle; });
  }

  // At `point`, once, the commander's words are typed into the member's terminal.
  void type_at(StepPoint point, const std::string& words) {
    auto record = test::lock_db(*hub)->get_member(member);
    ASSERT_TRUE(record && record->has_value());
    CrewMember m = **record;
    auto done = std::make_shared<std::atomic<bool>>(false);
    set_step_hook([this, point, words, m, done](StepPoint at, const std::string& id) {
      if (at != point || id != member || done->exchange(true)) return;
      EXPECT_TRUE(type_into_terminal(*hub, m, words, MessageKind::me));
    });
  }
};

TEST_F(QuietRaceTest, TypingBetweenTheCheckAndTheChangeIsKept) {
  struct Case {
    const char* name;
    StepPoint point;
  };
  const Case cases[] = {
      {"the watch marks it quiet", StepPoint::gone_quiet},
      {"the commander clears the mark", StepPoint::quiet_cleared},
  };
  int round = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string job = "Paint hull " + std::to_string(++round);
    auto todo = ok("task.add", {{"title", job}})["id"].get<int64_t>();
    ok("task.move", {{"id", todo}, {"col", "doing"}});
    ASSERT_TRUE(saw(job));
    ASSERT_TRUE(wait_for([&] { return status_of(member) == MemberStatus::working; }));

    const std::string words = "carry on " + std::to_string(round);
    if (c.point == StepPoint::gone_quiet) {
      type_at(c.point, words);
      ASSERT_TRUE(terminal_gone_quiet(*hub, member, 0));
    } else {
      ASSERT_TRUE(terminal_gone_quiet(*hub, member, 0));
      ASSERT_EQ(status_of(member), MemberStatus::waiting);
      type_at(c.point, words);
      clear_quiet(*hub, member);
    }
    EXPECT_TRUE(saw("GOT " + words));
    EXPECT_EQ(status_of(member), MemberStatus::working);
    ASSERT_TRUE(wait_for([&] { return last_crew_state(member) == "working/work/working"; }));

    // Back to rest for the next case, the todo out of the way.
    set_step_hook(nullptr);
    test::sessions_of(*hub).put_at_rest(member);
    ok("task.delete", {{"id", todo}});
  }
}

}  // namespace
}  // namespace pelk::testing
