// Chat messages and the streamed-text preview, on a real hub.
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "base/json.h"
#include "hub/broadcast.h"
#include "hub/member_state.h"
#include "hub/run_later.h"
#include "hub/session_table.h"
#include "hub_fixture.h"
#include "sessions/chat.h"

namespace pelk::testing {
namespace {

using namespace std::chrono_literals;

class ChatTest : public HubTest {
 protected:
  void SetUp() override {
    HubTest::SetUp();
    add_island("i1", "alpha");
    add_member("m1", "Gunner");
  }
  void make_session() { set_member_state(*hub, "m1", MemberStatus::idle, std::nullopt); }
  // Whether a delayed flush is still to come.
  bool flush_pending() {
    return test::sessions_of(*hub).insert_session("m1", [](const Session& s) { return s.flush_pending; });
  }
  // Waits until the delayed flush has run.
  void wait_flushed() { ASSERT_TRUE(test::wait_until([&] { return !flush_pending(); })); }
  // "stream" texts for `sub`, once `n` have come.
  static std::vector<std::string> streams(Subscription& sub, size_t n) {
    std::vector<std::string> got;
    test::wait_until([&] {
      for (auto& t : streams(sub)) got.push_back(std::move(t));
      return got.size() >= n;
    });
    return got;
  }

  // "stream" texts among the events waiting for `sub`.
  static std::vector<std::string> streams(Subscription& sub) {
    std::vector<std::string> out;
    for (const auto& e : of_kind(drain(sub), "stream")) {
      EXPECT_EQ(e["data"]["id"], "m1");
      out.push_back(e["data"]["text"]);
    }
    return out;
  }
};

TEST_F(ChatTest, PostStoresTheBodyAndAnnouncesItWithIdAndTs) {
  auto sub = test::events_of(*hub).subscribe();
  int64_t id = post_message(*hub, "m1", Json{{"kind", "me"}, {"text", "hello"}});
  ASSERT_GT(id, 0);
  auto msgs = of_kind(drain(*sub), "msg");
  ASSERT_EQ(msgs.size(), 1u);
  EXPECT_EQ(msgs[0]["data"]["crew_id"], "m1");
  const Json& m = msgs[0]["data"]["msg"];
  EXPECT_EQ(m["id"], id);
  EXPECT_GT(m["ts"].get<int64_t>(), 1600000000);
  EXPECT_EQ(m["kind"], "me");
  EXPECT_FALSE(m.contains("images"));

  auto db = test::lock_db(*hub);
  auto st = db->prepare("SELECT body FROM messages WHERE id=?1", {id});
  ASSERT_TRUE(st.ok());
  ASSERT_TRUE(*st->step());
  EXPECT_EQ(*st->text(0), R"({"kind":"me","text":"hello"})");
}

TEST_F(ChatTest, PostThatTheStoreRefusesStillAnnouncesWithIdZero) {
  sql("DROP TABLE messages");
  auto sub = test::events_of(*hub).subscribe();
  EXPECT_EQ(post_message(*hub, "m1", Json{{"kind", "error"}, {"text", "x"}}), 0);
  auto msgs = of_kind(drain(*sub), "msg");
  ASSERT_EQ(msgs.size(), 1u);
  EXPECT_EQ(msgs[0]["data"]["msg"]["id"], 0);
}

TEST_F(ChatTest, NoSessionNoPreview) {
  auto sub = test::events_of(*hub).subscribe();
  stream_text(*hub, "m1", std::string("hi"));
  stream_text(*hub, "m1", std::nullopt);
  flush_stream(*hub, "m1");
  EXPECT_TRUE(streams(*sub).empty());
}

// Deltas one after another: the first goes at once, the rest wait for one
// flush 60 ms after the second, which carries all four. Run once on the
// plain-thread fallback and once on a real run time.
void burst(Hub& hub) {
  for (const char* d : {"a", "b", "c", "d"}) stream_text(hub, "m1", std::string(d));
}

TEST_F(ChatTest, BurstSendsFirstDeltaAndOneDelayedFlush) {
  make_session();
  auto sub = test::events_of(*hub).subscribe();
  burst(*hub);
  EXPECT_EQ(streams(*sub, 2), (std::vector<std::string>{"a", "abcd"}));
  EXPECT_FALSE(flush_pending());
}

TEST_F(ChatTest, BurstOnTheRunTime) {
  boost::asio::io_context io;
  auto guard = boost::asio::make_work_guard(io);
  std::thread runner([&] { io.run(); });
  set_run_time(*hub, io.get_executor());
  make_session();
  auto sub = test::events_of(*hub).subscribe();
  burst(*hub);
  std::vector<std::string> got = streams(*sub, 2);
  guard.reset();
  runner.join();
  for (auto& t : streams(*sub)) got.push_back(t);
  EXPECT_EQ(got, (std::vector<std::string>{"a", "abcd"}));
}

TEST_F(ChatTest, ClearSendsEmptyOnceAndLaterDeltaGoesAtOnce) {
  make_session();
  auto sub = test::events_of(*hub).subscribe();
  stream_text(*hub, "m1", std::string("one"));
  stream_text(*hub, "m1", std::nullopt);
  stream_text(*hub, "m1", std::nullopt);
  stream_text(*hub, "m1", std::string("two"));  // last flush cleared: at once
  EXPECT_EQ(streams(*sub), (std::vector<std::string>{"one", "", "two"}));
}

TEST_F(ChatTest, FlushOfAnEmptiedBufferSendsNothingAndAllowsTheNext) {
  make_session();
  auto sub = test::events_of(*hub).subscribe();
  stream_text(*hub, "m1", std::string("x"));
  stream_text(*hub, "m1", std::string("y"));  // held back, flush scheduled
  {
    test::sessions_of(*hub).insert_session("m1", [](Session& s) { s.stream_buf.clear(); });
  }
  wait_flushed();
  EXPECT_EQ(streams(*sub), (std::vector<std::string>{"x"}));
  stream_text(*hub, "m1", std::string("z"));  // over 60 ms since the last send: at once
  stream_text(*hub, "m1", std::string("w"));  // held back: a new flush
  EXPECT_EQ(streams(*sub, 2), (std::vector<std::string>{"z", "zw"}));
}

}  // namespace
}  // namespace pelk::testing
