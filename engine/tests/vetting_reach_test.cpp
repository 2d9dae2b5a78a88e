// Grants a commander really keeps: a member's call rings the bell, the
// commander answers "always" through "need.answer", and the member's next
// calls are vetted with the grant the store now holds.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <future>

#include "commands/vetting.h"
#include "hub/needs.h"
#include "hub/session_table.h"
#include "hub_fixture.h"
#include "lanes_fixture.h"

namespace pelk::testing {
namespace {

namespace asio = boost::asio;

// Bells in this file wait 20 s at most, not 600 s.
const bool kShortBells = [] { return setenv("PELK_TEST_BELL_WAIT_MS", "20000", 1) == 0; }();

class VettingReachTest : public HubTest {
 protected:
  void SetUp() override {
    ASSERT_TRUE(kShortBells);
    HubTest::SetUp();
    fs::create_directory_symlink("../../outside", mission.m / "docs" / "out");
    fs::create_directory_symlink(test::data_dir_of(*hub), mission.m / "link_data");
    sql("INSERT INTO islands(id,name,path,created) VALUES('i1','Reef',?1,1)", {mission.m.string()});
  }
  void TearDown() override { pool.join(); }

  // A new member on the lane ("READ", "WRITE"); gives its id.
  std::string member(const std::string& lane) {
    std::string id = "m";
    id += std::to_string(++members);
    sql("INSERT INTO crew(id,name,engine,role,island_id,lane,face,created) "
        "VALUES(?1,'Gunner','claude','Builder','i1',?2,'gunner',1)",
        {id, lane});
    Session s = Session::make();
    s.token = "tok-" + id;
    test::sessions_of(*hub).insert_session(id, [&](Session& in) { in = s; });
    return id;
  }

  std::future<HookDecision> vet_async(const std::string& id, const std::string& command) {
    Json event{{"hook_event_name", "PreToolUse"}, {"tool_name", "Bash"}, {"tool_input", {{"command", command}}}};
    auto p = std::make_shared<std::promise<HookDecision>>();
    auto f = p->get_future();
    asio::co_spawn(pool, vet_tool_call(hub, id, "tok-" + id, std::move(event)),
                   [p](std::exception_ptr e, HookDecision d) {
                     if (e) p->set_exception(e);
                     else p->set_value(d);
                   });
    return f;
  }

  // The open bell of the call, once it rings; none when the call was decided
  // without one.
  std::optional<Need> bell(std::future<HookDecision>& f) {
    for (int64_t end = steady_ms() + test::kEventWaitMs; steady_ms() < end;) {
      std::vector<Need> open = test::needs_of(*hub).list();
      if (!open.empty()) return open.front();
      if (f.wait_for(std::chrono::milliseconds(5)) == std::future_status::ready) return std::nullopt;
    }
    return std::nullopt;
  }

  // Runs the member's call; answers its bell, if it rings, with `answer`.
  // Gives the decision and the bell's title ("" when none rang).
  std::pair<HookDecision, std::string> call(const std::string& id, const std::string& command,
                                            const std::string& answer) {
    auto f = vet_async(id, command);
    std::optional<Need> n = bell(f);
    if (n) ok("need.answer", {{"id", n->id}, {"answer", answer}});
    return {f.get(), n ? n->title : ""};
  }

  int members = 0;
  LaneFolder mission;
  asio::thread_pool pool{1};  // where the vetting runs
};

// After "always" to a bell that offers a prefix grant, the calls it must not
// cover still ring the bell (or are refused), and those it covers go ahead.
TEST_F(VettingReachTest, StoredPrefixGrantsCoverOnlyWhatTheySay) {
  struct Case {
    const char* lane;
    const char* first;  // answered "always"
    const char* then;
    const char* bell;   // the bell's title after "Gunner wants to ", or none
    const char* refusal = "";
  } cases[] = {
      {"WRITE", "mkdir build", "mkdir build docs/out/evil", "run `mkdir build docs/out/evil`"},
      {"WRITE", "mkdir build", "mkdir build docs/new", nullptr},
      {"WRITE", "mv build out", "mv build .c\"laude\"",
       "run `mv build .c\"laude\"` (it touches agent settings or hooks)"},
      {"WRITE", "npm install lodash", "npm install file:../outside", "run `npm install file:../outside`"},
      {"WRITE", "npm install lodash", "npm install left-pad", nullptr},
      {"READ", "mkdir build", "mkdir build link_data/x", nullptr, "The engine's own data is off limits."},
  };
  for (const Case& c : cases) {
    std::string id = member(c.lane);
    auto [first, title] = call(id, c.first, "always");
    EXPECT_TRUE(first.allow) << c.first;
    EXPECT_EQ(title, std::string("Gunner wants to run `") + c.first + "`");
    auto [then, then_title] = call(id, c.then, "deny");
    SCOPED_TRACE(std::string(c.lane) + " " + c.then);
    if (c.bell) {
      EXPECT_EQ(then_title, std::string("Gunner wants to ") + c.bell);
      EXPECT_FALSE(then.allow);
    } else {
      EXPECT_EQ(then_title, "");
      EXPECT_EQ(then.allow, std::string(c.refusal).empty());
      EXPECT_EQ(then.reason, c.refusal);
    }
  }
}

}  // namespace
}  // namespace pelk::testing
