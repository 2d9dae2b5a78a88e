// The commander's answers to bells and to the breaker.
#include "board_fixture.h"
#include "db/db.h"
#include "hub/broadcast.h"
#include "hub/needs.h"
#include "hub/session_table.h"

namespace pelk::testing {
namespace {

// Each test gets one mission and one hired member, Gunner. Needs are pushed straight into the
// hub's queue, so a test controls the kind, the grant and the reply channel exactly.
class NeedTest : public BoardTest {
 protected:
  // The base SetUp runs first because mission and hire both need the hub that it builds.
  void SetUp() override {
    BoardTest::SetUp();
    island = mission("alpha");
    member = hire("Gunner", island);
  }
  // Raises a need as the vetting and the breaker do; gives its id.
  uint64_t raise(NeedKind kind, std::optional<Grant> grant = std::nullopt,
                 std::shared_ptr<OneShot<std::string>> answer = nullptr) {
    // The id comes from the hub's own counter, and need.answer later finds the need by this id.
    uint64_t id = test::next_need_id(*hub);
    // The first text comes back as the chat message's text. The second is the reason that a
    // breaker release quotes to the member, as BreakerReleaseWakesTheMember checks.
    test::needs_of(*hub).push(Need{id, member, kind, "Gunner wants to run make", "Gunner is on the edit lane.", grant,
                              std::move(answer)});
    return id;
  }
  // Counts every stored grant so BellAnswers can see whether an answer kept one. The double
  // dereference unwraps the query result and then its optional row.
  int64_t grants() {
    auto db = test::lock_db(*hub);
    return **db->query_one("SELECT COUNT(*) FROM grants", {}, [](const Stmt& s) { return s.integer(0); });
  }
  std::string island, member;
};

// The cases share one fixture and run in order, so grants_after adds up. The first "always" stores
// a grant (count 1). The second "always", with the same grant, stores nothing new and the count
// stays 1. The last "always" has no grant to store, so it is sent on as "grant" and reads "Granted
// once."
TEST_F(NeedTest, BellAnswers) {
  struct Case {
    std::string word;
    std::optional<Grant> grant;
    std::string sentence;
    std::string sent;
    int64_t grants_after;
  } cases[] = {
      {"grant", std::nullopt, "Granted once.", "grant", 0},
      {"deny", std::nullopt, "Denied.", "deny", 0},
      {"always", Grant::command("make"), "Granted for this squadmate from now on.", "always", 1},
      {"always", Grant::command("make"), "Granted for this squadmate from now on.", "always", 1},  // kept once
      {"always", std::nullopt, "Granted once.", "grant", 1},  // nothing to store: no promise
  };
  for (const auto& c : cases) {
    auto chan = std::make_shared<OneShot<std::string>>();
    uint64_t id = raise(NeedKind::bell, c.grant, chan);
    auto sub = test::events_of(*hub).subscribe();
    ok("need.answer", {{"id", id}, {"answer", c.word}});
    auto ev = drain(*sub);
    // Answering first broadcasts the needs list, now empty, and then the chat message that records
    // the answer.
    EXPECT_EQ(kinds(ev), (std::vector<std::string>{"needs", "msg"})) << c.word;
    EXPECT_EQ(ev[0]["data"], Json::array());
    EXPECT_EQ(ev[1]["data"]["msg"]["answer"], c.sentence);
    EXPECT_EQ(ev[1]["data"]["msg"]["kind"], "bell");
    EXPECT_EQ(ev[1]["data"]["msg"]["text"], "Gunner wants to run make");
    // Holds the word handed to whoever waits on the bell. This is not always the word typed.
    EXPECT_EQ(chan->try_take(), c.sent);
    EXPECT_EQ(grants(), c.grants_after);
    // The need has left the queue, so a second answer to the same id is refused.
    EXPECT_EQ(refused("need.answer", {{"id", id}, {"answer", c.word}}), "That bell was already answered.");
  }
}

// Only the exact lowercase words answer a bell. A changed case, a leading space or a breaker-only
// word is refused but still closes the bell: on_ready fires, yet the channel holds no value.
TEST_F(NeedTest, WrongWordsCloseTheNeedWithoutAWord) {
  for (const char* word : {"DENY", " deny", "stop"}) {
    auto chan = std::make_shared<OneShot<std::string>>();
    bool woke = false;
    chan->on_ready([&] { woke = true; });
    uint64_t id = raise(NeedKind::bell, std::nullopt, chan);
    EXPECT_EQ(refused("need.answer", {{"id", id}, {"answer", word}}), "That isn't an answer to this.");
    EXPECT_TRUE(woke) << word;
    EXPECT_FALSE(chan->try_take().has_value());
    EXPECT_EQ(ok("state")["needs"], Json::array());
  }
  {
    // The breaker is tripped by hand so that the check after the refusal can show that the refusal
    // left it as it was.
    test::sessions_of(*hub).insert_session(member, [](Session& s) { s.streak.tripped = true; });
  }
  uint64_t id = raise(NeedKind::breaker);
  EXPECT_EQ(refused("need.answer", {{"id", id}, {"answer", "grant"}}), "That isn't an answer to this.");
  EXPECT_TRUE(test::sessions_of(*hub).insert_session(member, [](const Session& s) { return s.streak.tripped; }));
}

// An id must be a non-negative JSON integer. A negative number, a float and a string all read as
// missing.
TEST_F(NeedTest, IdRules) {
  for (Json bad : {Json(-1), Json(1.0), Json("1")})
    EXPECT_EQ(refused("need.answer", {{"id", bad}, {"answer", "deny"}}), "Missing id.");
  // Zero passes the id check but matches no queued need.
  EXPECT_EQ(refused("need.answer", {{"id", 0}, {"answer", "deny"}}), "That bell was already answered.");
}

TEST_F(NeedTest, BreakerStopStopsTheMemberThenAnswers) {
  int64_t t = todo("Loop", {{"island_id", island}});
  ok("task.move", {{"id", t}, {"col", "doing"}});
  ASSERT_EQ(task(t)["crew_id"], member);
  {
    test::sessions_of(*hub).insert_session(member, [](Session& s) {
      s.streak.tripped = true;
      s.status = MemberStatus::held;
    });
  }
  uint64_t id = raise(NeedKind::breaker);
  auto sub = test::events_of(*hub).subscribe();
  ok("need.answer", {{"id", id}, {"answer", "stop"}});
  auto ev = drain(*sub);
  auto k = kinds(ev);
  // Guards k.back() below, which must not run on an empty vector.
  ASSERT_FALSE(k.empty());
  EXPECT_EQ(k.back(), "msg");
  EXPECT_EQ(ev.back()["data"]["msg"]["answer"], "Job stopped.");
  EXPECT_EQ(status(member), "idle");
  EXPECT_TRUE(task(t)["crew_id"].is_null());  // freed as "crew.stop" frees it
  EXPECT_FALSE(test::sessions_of(*hub).insert_session(member, [](const Session& s) { return s.streak.tripped; }));
}

// "release" sends exactly one job message that quotes the need's reason, and it sets the member
// working again.
TEST_F(NeedTest, BreakerReleaseWakesTheMember) {
  {
    test::sessions_of(*hub).insert_session(member, [](Session& s) { s.streak.tripped = true; });
  }
  uint64_t id = raise(NeedKind::breaker);
  ok("need.answer", {{"id", id}, {"answer", "release"}});
  auto msgs = chat(member);
  ASSERT_EQ(msgs.size(), 1u);
  EXPECT_EQ(msgs[0]["kind"], "job");
  EXPECT_EQ(msgs[0]["text"], "[Commander] You've been cut down. Gunner is on the edit lane. Fix that first, then carry on.");
  EXPECT_EQ(status(member), "working");
}

}  // namespace
}  // namespace pelk::testing
