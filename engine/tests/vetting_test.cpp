// The vetting of tool calls on a real hub in a temporary data folder.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <filesystem>
#include <functional>
#include <future>
#include <thread>

#include "base/clock.h"
#include "base/json.h"
#include "base/random.h"
#include "commands/vetting.h"
#include "hub/broadcast.h"
#include "hub/hub.h"
#include "hub/member_state.h"
#include "hub/needs.h"
#include "hub/session_table.h"
#include "sessions/stop_member.h"
#include "support/wait_until.h"

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace pelk;

namespace {

// The test of a bell left unanswered has it wait 300 ms, not 600 s; the
// others answer theirs, on a busy machine too, well within a minute. The
// engine reads the wait once, at its first bell (one test to a process).
void set_bell_wait() {
  const std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
  setenv("PELK_TEST_BELL_WAIT_MS", name == "UnansweredBellTimesOutAndLeavesTheList" ? "300" : "60000", 1);
}

class VettingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    set_bell_wait();
    root = fs::temp_directory_path() / ("pelk-vet-" + random_token());
    fs::create_directories(root / "data");
    fs::create_directories(root / "mission" / "src");
    auto h = Hub::open(root / "data", "/bin/true");
    ASSERT_TRUE(h.ok()) << h.error().text;
    hub = *h;
    // The bells here are a look-lane member's writes; in its sandbox, where
    // the folder is read-only, they would be refused without one.
    ASSERT_TRUE(hub->lock_db()->set_setting("sandbox", "off").ok());
    add_member("m1", "Gunner", "READ");
    sub = hub->events->subscribe();
    worker = std::thread([this] {
      auto guard = asio::make_work_guard(io);
      io.run();
    });
  }
  void TearDown() override {
    io.stop();
    worker.join();
    sub.reset();
    fs::remove_all(root);
  }

  void add_member(const std::string& id, const std::string& name, const std::string& lane) {
    auto db = hub->lock_db();
    ASSERT_TRUE(db->exec("INSERT OR IGNORE INTO islands(id,name,path,created) VALUES('i1','Reef',?1,1)",
                         {(root / "mission").string()})
                    .ok());
    ASSERT_TRUE(db->exec("INSERT INTO crew(id,name,engine,role,island_id,lane,face,created) "
                         "VALUES(?1,?2,'claude','Builder','i1',?3,'gunner',1)",
                         {id, name, lane})
                    .ok());
    Session s = Session::make();
    s.token = "tok-" + id;
    hub->sessions.insert_session(id, [&](Session& in) { in = s; });
  }

  std::future<HookDecision> vet_async(const std::string& id, const std::string& token, Json event) {
    auto p = std::make_shared<std::promise<HookDecision>>();
    auto f = p->get_future();
    asio::co_spawn(io, vet_tool_call(hub, id, token, std::move(event)),
                   [p](std::exception_ptr e, HookDecision d) {
                     if (e) p->set_exception(e);
                     else p->set_value(d);
                   });
    return f;
  }
  HookDecision vet(const std::string& id, const std::string& token, Json event) {
    return vet_async(id, token, std::move(event)).get();
  }
  static Json call(const std::string& tool, Json input) {
    return Json{{"hook_event_name", "PreToolUse"}, {"tool_name", tool}, {"tool_input", input}};
  }
  std::string status_of(const std::string& id) {
    return hub->sessions.insert_session(
        id, [](const Session& s) { return status_word(s.status) + "/" + s.station + "/" + s.label; });
  }
  // Waits for the first open need of the member.
  Need wait_for_need() {
    std::vector<Need> open;
    if (pelk::test::wait_until([&] { return !(open = hub->needs.list()).empty(); }, pelk::test::kEventWaitMs, 5))
      return open.front();
    ADD_FAILURE() << "no bell";
    return {};
  }
  std::vector<std::string> event_kinds() {
    std::vector<std::string> kinds;
    for (;;) {
      auto item = sub->try_next();
      auto* text = std::get_if<std::shared_ptr<const std::string>>(&item);
      if (!text) break;
      kinds.push_back((*parse_json(**text))["type"]);
    }
    return kinds;
  }

  fs::path root;
  HubPtr hub;
  std::unique_ptr<Subscription> sub;
  asio::io_context io;
  std::thread worker;
};

TEST_F(VettingTest, RefusalsInTheOrderOfTheChecks) {
  const Json read = call("Read", {{"file_path", (root / "mission" / "src" / "a.c").string()}});
  EXPECT_EQ(vet("m1", "", read).reason, "The engine doesn't know you.");
  EXPECT_EQ(vet("m1", "tok-other", read).reason, "The engine doesn't know you.");
  EXPECT_EQ(vet("nobody", "tok-m1", read).reason, "The engine doesn't know you.");

  // A known caller with another hook event is let through untouched.
  for (Json ev : {Json{{"hook_event_name", "PostToolUse"}}, Json(nullptr), Json::array()}) {
    auto d = vet("m1", "tok-m1", ev);
    EXPECT_TRUE(d.allow);
    EXPECT_EQ(d.reason, "");
  }
  EXPECT_EQ(status_of("m1"), "idle/rest/off watch");

  {
    auto db = hub->lock_db();
    ASSERT_TRUE(db->exec("INSERT INTO spend(day,crew_id,usd) VALUES(?1,'m1',18)", {day_key()}).ok());
  }
  EXPECT_EQ(vet("m1", "tok-m1", read).reason,
            "Today's budget is spent. The whole squad is stood down until the commander raises it.");
  {
    auto db = hub->lock_db();
    ASSERT_TRUE(db->set_setting("hard_stop", "0").ok());
  }
  EXPECT_TRUE(vet("m1", "tok-m1", read).allow);
  {
    auto db = hub->lock_db();
    ASSERT_TRUE(db->set_setting("hard_stop", "1").ok());
    ASSERT_TRUE(db->set_setting("budget", "lots").ok());  // unreadable: 18 again
  }
  EXPECT_FALSE(vet("m1", "tok-m1", read).allow);
  {
    auto db = hub->lock_db();
    ASSERT_TRUE(db->set_setting("budget", "25").ok());
  }

  hub->sessions.insert_session("m1", [](Session& s) { s.streak.tripped = true; });
  EXPECT_EQ(vet("m1", "tok-m1", read).reason, "The breaker is holding you. Stop and wait for the commander.");
  hub->sessions.insert_session("m1", [](Session& s) { s.streak.tripped = false; });

  add_member("m2", "Odd", "ROOT");
  EXPECT_EQ(vet("m2", "tok-m2", read).reason, "Your lane is unreadable.");
  {
    auto db = hub->lock_db();
    ASSERT_TRUE(db->exec("UPDATE crew SET island_id='gone' WHERE id='m2'").ok());
  }
  EXPECT_EQ(vet("m2", "tok-m2", read).reason, "Your mission is gone.");
  {
    auto db = hub->lock_db();
    ASSERT_TRUE(db->exec("DELETE FROM crew WHERE id='m2'").ok());
  }
  EXPECT_EQ(vet("m2", "tok-m2", read).reason, "You're not in the squad.");

  // The judge's own refusal leaves the live state alone.
  auto d = vet("m1", "tok-m1", call("Read", {{"file_path", (hub->data_dir / "token").string()}}));
  EXPECT_FALSE(d.allow);
  EXPECT_FALSE(d.reason.empty());
}

TEST_F(VettingTest, AllowedCallPutsTheMemberAtTheToolsStation) {
  auto d = vet("m1", "tok-m1", call("Grep", {{"pattern", "x"}, {"path", (root / "mission").string()}}));
  EXPECT_TRUE(d.allow);
  EXPECT_EQ(d.reason, "");
  EXPECT_EQ(status_of("m1"), "working/chart/reading");
}

TEST_F(VettingTest, BellWaitsForTheCommander) {
  const Json write = call("Write", {{"file_path", (root / "mission" / "src" / "new.c").string()}, {"content", "x"}});
  struct Case {
    std::optional<std::string> word;  // none: the need is dropped unanswered
    bool allow;
    std::string reason;
    std::string after;
  } cases[] = {
      {"grant", true, "", "working/work/writing code"},
      {"always", true, "", "working/work/writing code"},
      {"deny", false, "The commander said no. Don't try another way round.", "working/chart/thinking"},
      {std::nullopt, false, "The commander said no. Don't try another way round.", "working/chart/thinking"},
  };
  for (auto& c : cases) {
    event_kinds();
    auto f = vet_async("m1", "tok-m1", write);
    Need n = wait_for_need();
    EXPECT_EQ(n.title, "Gunner wants to write to src/new.c");
    EXPECT_EQ(n.detail, "Gunner is on the look lane on Reef.\n" + (root / "mission" / "src" / "new.c").string());
    EXPECT_EQ(need_kind_word(n.kind), "bell");
    ASSERT_TRUE(n.grant.has_value());
    EXPECT_EQ(status_of("m1"), "waiting/cabin/needs you");
    hub->needs.remove(n.id);
    if (c.word) n.answer->send(*c.word);
    else n.answer->drop_sender();
    auto d = f.get();
    EXPECT_EQ(d.allow, c.allow) << c.word.value_or("dropped");
    EXPECT_EQ(d.reason, c.reason);
    EXPECT_EQ(status_of("m1"), c.after);
    auto kinds = event_kinds();
    EXPECT_NE(std::find(kinds.begin(), kinds.end(), "needs"), kinds.end());
    EXPECT_NE(std::find(kinds.begin(), kinds.end(), "toast"), kinds.end());
  }
}

// A bell answered after its member was stopped, given a new process or fired
// leaves the member's state to whoever did that: the bell's answer must not
// put a member without that process back to work.
TEST_F(VettingTest, ABellOutlivingItsProcessLeavesTheMembersStateAlone) {
  const Json write = call("Write", {{"file_path", (root / "mission" / "src" / "new.c").string()}});
  auto answer = [&](const Need& n, const std::string& word) {
    hub->needs.remove(n.id);
    n.answer->send(word);
  };
  struct Case {
    const char* what;
    std::function<void(const Need&)> act;
    std::string after;  // "" : the member has no Session
  } cases[] = {
      {"stopped, and rested before the bell's answer arrives",
       [&](const Need&) {
         stop_member(*hub, "m1");
         set_member_idle(*hub, "m1");
         deny_bells(*hub, "m1");
       },
       "idle/rest/off watch"},
      {"a new process started, then the old bell granted",
       [&](const Need& n) {
         hub->sessions.insert_session("m1", [](Session& s) { ++s.generation; });
         set_member_state(*hub, "m1", MemberStatus::working, StationLabel{"chart", "thinking"});
         answer(n, "grant");
       },
       "working/chart/thinking"},
      {"fired",
       [&](const Need&) {
         stop_member(*hub, "m1");
         deny_bells(*hub, "m1");
         hub->sessions.erase("m1");
       },
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    {
      Session s = Session::make();
      s.token = "tok-m1";
      hub->sessions.insert_session("m1", [&](Session& in) { in = s; });
    }
    auto f = vet_async("m1", "tok-m1", write);
    Need n = wait_for_need();
    pelk::test::wait_until([&] { return status_of("m1") == "waiting/cabin/needs you"; }, pelk::test::kEventWaitMs, 5);
    ASSERT_EQ(status_of("m1"), "waiting/cabin/needs you");
    c.act(n);
    f.get();
    if (c.after.empty()) {
      size_t sessions = hub->sessions.with_all([](const SessionTable::Map& all) { return all.count("m1"); });
      EXPECT_EQ(sessions, 0u);
    } else {
      EXPECT_EQ(status_of("m1"), c.after);
    }
  }
}

TEST_F(VettingTest, UnansweredBellTimesOutAndLeavesTheList) {
  const Json write = call("Write", {{"file_path", (root / "mission" / "src" / "new.c").string()}});
  auto f1 = vet_async("m1", "tok-m1", write);
  add_member("m3", "Watch", "READ");
  auto f2 = vet_async("m3", "tok-m3", write);
  auto d1 = f1.get();
  auto d2 = f2.get();
  EXPECT_EQ(d1.reason, "No answer from the commander. Stop and say what you need.");
  EXPECT_EQ(d2.reason, "No answer from the commander. Stop and say what you need.");
  EXPECT_EQ(needs_json(*hub), Json::array());
  EXPECT_EQ(status_of("m1"), "working/chart/thinking");
  EXPECT_EQ(hub->next_need_id.load(), 3u);  // two bells, two ids
}

}  // namespace
