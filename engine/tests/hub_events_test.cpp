// The event broadcast: the form of an event, its order for two subscribers,
// lag, and the whole lists that leave in write order.
#include <gtest/gtest.h>

#include <thread>

#include "hub/broadcast.h"
#include "hub/hub.h"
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

std::vector<std::string> drain_texts(Subscription& sub) {
  std::vector<std::string> out;
  for (;;) {
    auto item = sub.try_next();
    auto* text = std::get_if<std::shared_ptr<const std::string>>(&item);
    if (!text) return out;
    out.push_back(**text);
  }
}

TEST_F(HubEventsTest, EventIsOneCompactLineWithSortedKeys) {
  hub->emit(Event::toast, Json::object());  // nobody listens: dropped without a word
  auto sub = hub->events->subscribe();
  hub->emit(Event::stream, Json{{"text", "two\nlines"}, {"id", "m1"}});
  hub->toast("Job done: x", "chest");
  EXPECT_EQ(next_text(*sub), R"({"data":{"id":"m1","text":"two\nlines"},"type":"stream"})");
  EXPECT_EQ(next_text(*sub), R"({"data":{"icon":"chest","text":"Job done: x"},"type":"toast"})");
  EXPECT_EQ(next_text(*sub), "<none>");
}

TEST_F(HubEventsTest, TwoSubscribersSeeEveryEventOnceInOneOrder) {
  auto a = hub->events->subscribe();
  auto b = hub->events->subscribe();
  std::thread t1([&] {
    for (int i = 0; i < 200; ++i) hub->emit(EventKind("x"), i);
  });
  std::thread t2([&] {
    for (int i = 0; i < 200; ++i) hub->emit(EventKind("y"), i);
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
  for (int i = 0; i < 1030; ++i) hub->emit(EventKind("n"), i);
  auto first = sub->try_next();
  ASSERT_TRUE(std::holds_alternative<Subscription::Lagged>(first));
  EXPECT_EQ(std::get<Subscription::Lagged>(first).missed, 6u);
  auto rest = drain(*sub);
  ASSERT_EQ(rest.size(), 1024u);
  EXPECT_EQ(rest.front()["data"], 6);
  EXPECT_EQ(rest.back()["data"], 1029);
}

// What the ring holds: only events some subscriber has not read, and no
// more text than its bound (a reader behind that is told it lagged).
// A kept waker is called once per arm: on the next send, or at once when
// events already wait; never for a subscriber that has left.
TEST(Broadcast, KeptWakerIsCalledOncePerArm) {
  auto b = make_broadcast(16);
  auto sub = b->subscribe();
  auto gone = b->subscribe();
  int woken = 0, woken_gone = 0;
  sub->keep_waker([&] { ++woken; });
  gone->keep_waker([&] { ++woken_gone; });
  b->send("not armed");
  EXPECT_EQ(woken, 0);
  sub->arm();  // one waits already
  EXPECT_EQ(woken, 1);
  EXPECT_EQ(drain_texts(*sub).size(), 1u);
  sub->arm();
  drain_texts(*gone);
  gone->arm();
  gone.reset();
  b->send("one");
  b->send("two");
  EXPECT_EQ(woken, 2);
  EXPECT_EQ(woken_gone, 0);
  EXPECT_EQ(drain_texts(*sub), (std::vector<std::string>{"one", "two"}));
}

TEST(Broadcast, HoldsOnlyUnreadEventsWithinItsBytes) {
  auto b = make_broadcast(1024, 1000);
  auto fast = b->subscribe();
  auto slow = b->subscribe();
  for (int i = 0; i < 3; ++i) b->send(std::string(100, 'a' + i));
  EXPECT_EQ(b->held(), std::make_pair(size_t{3}, size_t{300}));
  EXPECT_EQ(drain_texts(*fast).size(), 3u);
  auto one = slow->try_next();
  b->send(std::string(100, 'd'));  // the first is read by both: it goes
  EXPECT_EQ(b->held(), std::make_pair(size_t{3}, size_t{300}));
  slow.reset();  // the rest were read by the one left, but for the newest
  EXPECT_EQ(b->held(), std::make_pair(size_t{1}, size_t{100}));
  EXPECT_EQ(drain_texts(*fast), std::vector<std::string>{std::string(100, 'd')});

  // Ten texts of 300 bytes for a reader that does not read: the newest three stay.
  for (int i = 0; i < 10; ++i) b->send(std::string(300, '0' + i));
  EXPECT_EQ(b->held(), std::make_pair(size_t{3}, size_t{900}));
  auto first = fast->try_next();
  ASSERT_TRUE(std::holds_alternative<Subscription::Lagged>(first));
  EXPECT_EQ(std::get<Subscription::Lagged>(first).missed, 7u);
  auto rest = drain_texts(*fast);
  ASSERT_EQ(rest.size(), 3u);
  EXPECT_EQ(rest.front(), std::string(300, '7'));

  // A single text over the bound is still delivered, and alone in the ring.
  b->send(std::string(5000, 'x'));
  EXPECT_EQ(b->held(), std::make_pair(size_t{1}, size_t{5000}));
  EXPECT_EQ(drain_texts(*fast), std::vector<std::string>{std::string(5000, 'x')});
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
  EXPECT_TRUE(sent_under_db_lock(*hub, [&] { (void)hub->emit_islands(); }));
  EXPECT_TRUE(sent_under_db_lock(*hub, [&] { emit_crew(*hub, "m1"); }));
  EXPECT_TRUE(sent_under_db_lock(*hub, [&] { ok("settings.set", {{"key", "ship"}, {"value", "x"}}); }));
  EXPECT_FALSE(sent_under_db_lock(*hub, [&] { hub->toast("t", "warn"); }));
}

TEST_F(HubEventsTest, IslandsEventCarriesEveryMission) {
  add_island("i1", "one");
  add_island("i2", "two", 2);
  auto sub = hub->events->subscribe();
  ASSERT_TRUE(hub->emit_islands().ok());
  auto events = drain(*sub);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]["data"], Json::parse(R"([{"id":"i1","name":"one","path":"/tmp/one"},
                                                {"id":"i2","name":"two","path":"/tmp/two"}])"));
}

}  // namespace
}  // namespace pelk::testing
