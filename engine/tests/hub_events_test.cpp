// The event broadcast: the form of an event, its order for two subscribers,
// lag, and the whole lists that leave in write order.
#include <gtest/gtest.h>

#include <thread>

#include "hub/member_state.h"

#include "hub_fixture.h"

namespace pelk::testing {
namespace {

using HubEventsTest = HubTest;

std::string next_text(Subscription& sub) {
  auto item = sub.try_next();
  auto* text = std::get_if<std::shared_ptr<const std::string>>(&item);
  return text ? **text : "<none>";
}

TEST_F(HubEventsTest, EventIsOneCompactLineWithSortedKeys) {
  hub->emit("toast", Json::object());  // nobody listens: dropped without a word
  auto sub = hub->events->subscribe();
  hub->emit("stream", Json{{"text", "two\nlines"}, {"id", "m1"}});
  hub->toast("Job done: x", "chest");
  EXPECT_EQ(next_text(*sub), R"({"data":{"id":"m1","text":"two\nlines"},"type":"stream"})");
  EXPECT_EQ(next_text(*sub), R"({"data":{"icon":"chest","text":"Job done: x"},"type":"toast"})");
  EXPECT_EQ(next_text(*sub), "<none>");
}

TEST_F(HubEventsTest, TwoSubscribersSeeEveryEventOnceInOneOrder) {
  auto a = hub->events->subscribe();
  auto b = hub->events->subscribe();
  std::thread t1([&] {
    for (int i = 0; i < 200; ++i) hub->emit("x", i);
  });
  std::thread t2([&] {
    for (int i = 0; i < 200; ++i) hub->emit("y", i);
  });
  t1.join();
  t2.join();
  auto ea = drain(*a);
  auto eb = drain(*b);
  ASSERT_EQ(ea.size(), 400u);
  EXPECT_EQ(ea, eb);
  int next_x = 0, next_y = 0;
  for (const auto& e : ea) {
    int& want = e["type"] == "x" ? next_x : next_y;
    EXPECT_EQ(e["data"], want++);
  }
}

TEST_F(HubEventsTest, SlowSubscriberIsToldItLaggedAndGoesOnFromTheOldestKept) {
  auto sub = hub->events->subscribe();
  for (int i = 0; i < 1030; ++i) hub->emit("n", i);
  auto first = sub->try_next();
  ASSERT_TRUE(std::holds_alternative<Subscription::Lagged>(first));
  EXPECT_EQ(std::get<Subscription::Lagged>(first).missed, 6u);
  auto rest = drain(*sub);
  ASSERT_EQ(rest.size(), 1024u);
  EXPECT_EQ(rest.front()["data"], 6);
  EXPECT_EQ(rest.back()["data"], 1029);
}

TEST_F(HubEventsTest, TasksEventCarriesEveryTodoUrgentFirst) {
  sql("INSERT INTO tasks(id,title,col,created,pri) VALUES(2,'b','ideas',1,0)");
  sql("INSERT INTO tasks(id,title,col,created,pri,island_id) VALUES(5,'c','ideas',1,0,'other')");
  sql("INSERT INTO tasks(id,title,col,created,pri) VALUES(9,'a','doing',1,1)");
  auto sub = hub->events->subscribe();
  hub->emit_tasks();
  auto events = drain(*sub);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]["type"], "tasks");
  std::vector<int> ids;
  for (const auto& t : events[0]["data"]) ids.push_back(t["id"]);
  EXPECT_EQ(ids, (std::vector<int>{9, 2, 5}));
}

// A whole list is read and sent in one hold of the db lock, so a list read
// earlier can never reach clients after one read later.
TEST_F(HubEventsTest, ListsAreSentInsideTheirRead) {
  add_island("i1", "one");
  add_member("m1", "Gunner");
  EXPECT_TRUE(sent_under_db_lock(*hub, [&] { hub->emit_tasks(); }));
  EXPECT_TRUE(sent_under_db_lock(*hub, [&] { hub->emit_log(); }));
  EXPECT_TRUE(sent_under_db_lock(*hub, [&] { hub->emit_islands(); }));
  EXPECT_TRUE(sent_under_db_lock(*hub, [&] { emit_crew(*hub, "m1"); }));
  EXPECT_TRUE(sent_under_db_lock(*hub, [&] { ok("settings.set", {{"key", "ship"}, {"value", "x"}}); }));
  EXPECT_FALSE(sent_under_db_lock(*hub, [&] { hub->toast("t", "warn"); }));
}

TEST_F(HubEventsTest, IslandsEventCarriesEveryMission) {
  add_island("i1", "one");
  add_island("i2", "two", 2);
  auto sub = hub->events->subscribe();
  hub->emit_islands();
  auto events = drain(*sub);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]["data"], Json::parse(R"([{"id":"i1","name":"one","path":"/tmp/one"},
                                                {"id":"i2","name":"two","path":"/tmp/two"}])"));
}

}  // namespace
}  // namespace pelk::testing
