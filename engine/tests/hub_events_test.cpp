// The event broadcast: the form of an event, its order for two subscribers,
// lag, and the whole lists that leave in write order.
#include <gtest/gtest.h>

#include <thread>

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

// Writers that each change the board and then send it: the last list a
// client receives must be the board as it ended, never an older one.
TEST_F(HubEventsTest, ListsReachClientsInTheOrderTheyWereRead) {
  auto sub = hub->events->subscribe();
  constexpr int kThreads = 4, kEach = 60;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kEach; ++i) {
        {
          auto db = hub->lock_db();
          EXPECT_TRUE(db->exec("INSERT INTO tasks(title,col,created) VALUES('t','ideas',1)").ok());
          EXPECT_TRUE(db->exec("INSERT INTO log(kind,title,created) VALUES('rule','r',1)").ok());
        }
        hub->emit_tasks();
        hub->emit_log();
      }
    });
  }
  for (auto& t : threads) t.join();
  auto events = drain(*sub);
  for (const char* kind : {"tasks", "log"}) {
    auto lists = of_kind(events, kind);
    ASSERT_EQ(lists.size(), size_t(kThreads * kEach)) << kind;
    for (size_t i = 1; i < lists.size(); ++i)
      ASSERT_GE(lists[i]["data"].size(), lists[i - 1]["data"].size()) << kind << " event " << i;
    EXPECT_EQ(lists.back()["data"].size(), size_t(kThreads * kEach)) << kind;
  }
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
