// Member live state, its view, stopping a member and dropping its needs.
#include <gtest/gtest.h>

#include <functional>
#include <regex>

#include "base/clock.h"
#include "hub/broadcast.h"
#include "hub/member_state.h"
#include "hub/needs.h"
#include "hub/session_table.h"
#include "hub_fixture.h"
#include "lanes/grant.h"
#include "sessions/stop_member.h"

namespace pelk::testing {
namespace {

// Each test starts with island i1 and member m1, named Gunner, on the claude engine in the store,
// and with no live session, so every helper below works on m1.
class HubMemberTest : public HubTest {
 protected:
  void SetUp() override {
    HubTest::SetUp();
    add_island("i1", "one");
    add_member("m1", "Gunner");
  }
  // Takes the db lock only for the one row read and lets it go before the view or a session call
  // takes it again.
  std::optional<CrewMember> member(const std::string& id) { return test::lock_db(*hub)->get_member(id).value(); }
  Json view() { return member_view(*hub, *member("m1")); }
  Session session() { return session_copy(*hub, "m1"); }
  // Runs fn on m1's live Session inside the session table; it dereferences the pointer, so m1 must
  // already have a session, which the tests make first with set.
  void change(const std::function<void(Session&)>& fn) { test::sessions_of(*hub).with("m1", [&](Session* s) { fn(*s); }); }
  bool no_sessions() {
    return test::sessions_of(*hub).with_all([](const SessionTable::Map& all) { return all.empty(); });
  }
  // Lets a test check that set_member_state leaves exactly one entry under the member's id.
  size_t session_count(const std::string& id) {
    return test::sessions_of(*hub).with_all([&](const SessionTable::Map& all) { return all.count(id); });
  }
  // Sets the status named by its exact word; any other word leaves the status.
  void set(const char* word) {
    // Compares the word with status_word of each of the four statuses, so "Working" matches none,
    // status stays empty and set_member_state is called with no status at all.
    std::optional<MemberStatus> status;
    for (auto s : {MemberStatus::idle, MemberStatus::working, MemberStatus::waiting, MemberStatus::held})
      if (status_word(s) == word) status = s;
    set_member_state(*hub, "m1", status, std::nullopt);
  }
};

// With no session the view falls back to idle, station rest, label "off watch" and a null since,
// and guarded is true because the engine is exactly "claude".
TEST_F(HubMemberTest, ViewWithoutSession) {
  Json v = view();
  Json want = Json::parse(R"({"billing":null,"cost":0.0,"ctx":0.0,"engine":"claude","face":"gunner",
    "guarded":true,"id":"m1","island_id":"i1","label":"off watch","lane":"WRITE","name":"Gunner",
    "role":"Builder","since":null,"station":"rest","status":"idle","task":"","temp":false})");
  EXPECT_EQ(v, want);
  EXPECT_TRUE(no_sessions());  // reading the view makes no session
}

TEST_F(HubMemberTest, ViewFieldsFromRecordAndSettings) {
  // In SQLite 9e999 and -9e999 overflow to infinities, and the view shows a cost or ctx that is
  // not finite as null rather than as a number.
  sql("UPDATE crew SET cost=9e999, ctx=-9e999, temp=1, task='#3 fix' WHERE id='m1'");
  sql("INSERT INTO settings(key,value) VALUES('billing.m1','plan')");
  Json v = view();
  EXPECT_EQ(v["cost"], nullptr);
  EXPECT_EQ(v["ctx"], nullptr);
  EXPECT_EQ(v["temp"], true);
  EXPECT_EQ(v["task"], "#3 fix");
  EXPECT_EQ(v["billing"], "plan");
  // Only the exact word "claude" counts as guarded: an added flag, other letter case or another
  // engine gives false.
  for (auto [engine, guarded] : {std::pair{"claude", true}, {"claude --x", false}, {"Claude", false},
                                 {"codex", false}}) {
    sql("UPDATE crew SET engine=?1 WHERE id='m1'", {engine});
    EXPECT_EQ(view()["guarded"], guarded) << engine;
  }
}

// A call with no status but a station label still makes the session, with a 32-hex-digit token and
// idle status, and sends one crew event whose data is the same as the view.
TEST_F(HubMemberTest, SetStateMakesSessionAndSendsCrew) {
  auto sub = test::events_of(*hub).subscribe();
  set_member_state(*hub, "m1", std::nullopt, StationLabel{"chart", "reading"});
  ASSERT_EQ(session_count("m1"), 1u);
  EXPECT_TRUE(std::regex_match(session().token, std::regex("[0-9a-f]{32}")));
  EXPECT_EQ(status_word(session().status), "idle");
  auto events = drain(*sub);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]["type"], "crew");
  EXPECT_EQ(events[0]["data"], view());
  EXPECT_EQ(events[0]["data"]["station"], "chart");
  EXPECT_EQ(events[0]["data"]["label"], "reading");
  // since stays null because the status is still idle.
  EXPECT_EQ(events[0]["data"]["since"], nullptr);
}

TEST_F(HubMemberTest, SinceMarksTheStartOfAnActiveSpell) {
  set("idle");
  change([](Session& s) {
    s.turn_tools = 5;
    s.turn_failures = 2;
  });
  // Taken before the switch, so a since set by the switch must be at least this value.
  int64_t before = static_cast<int64_t>(unix_now());
  set("working");
  ASSERT_TRUE(session().since.has_value());
  EXPECT_GE(*session().since, before);
  EXPECT_EQ(session().turn_tools, 0u);
  EXPECT_EQ(session().turn_failures, 0u);

  // Among active statuses since and the counts stay.
  change([](Session& s) {
    s.since = 1000;
    s.turn_tools = 3;
  });
  // Moving between active statuses is not the start of a new spell, so since=1000 and turn_tools=3
  // both survive each step.
  for (const char* s : {"waiting", "working", "held"}) {
    set(s);
    EXPECT_EQ(session().since, 1000) << s;
    EXPECT_EQ(session().turn_tools, 3u) << s;
    EXPECT_EQ(view()["status"], s);
  }
  EXPECT_EQ(view()["since"], 1000);
  set("idle");
  EXPECT_EQ(session().since, std::nullopt);
  EXPECT_EQ(view()["since"], nullptr);
  set("Working");  // words are exact: this is not an active status
  EXPECT_EQ(session().since, std::nullopt);
}

// For a member with no crew row neither call sends an event.
TEST_F(HubMemberTest, CrewForAGoneMemberSendsNothing) {
  auto sub = test::events_of(*hub).subscribe();
  emit_crew(*hub, "nobody");
  set_member_state(*hub, "nobody", MemberStatus::working, std::nullopt);
  EXPECT_TRUE(drain(*sub).empty());
}

TEST_F(HubMemberTest, StopMemberReleasesTheBreaker) {
  // With no session stop_member makes none.
  stop_member(*hub, "m1");  // no session: nothing happens
  EXPECT_TRUE(no_sessions());
  set("held");
  change([](Session& s) { s.streak = FailureStreak{std::string("Bash:x"), 3, true}; });
  std::string token = session().token;
  // Called twice: the second call finds the streak already cleared and changes nothing, while the
  // status and token are left as they were.
  stop_member(*hub, "m1");
  stop_member(*hub, "m1");
  EXPECT_FALSE(session().streak.tripped);
  EXPECT_EQ(session().streak.repeats, 0u);
  EXPECT_EQ(session().streak.signature, std::nullopt);
  EXPECT_EQ(status_word(session().status), "held");  // the caller sets the state
  EXPECT_EQ(session().token, token);
}

// Builds a bell need with its own fresh OneShot answer channel; the optional grant is what
// need_to_json shows as "always", and without one that field is null.
Need bell(uint64_t id, const std::string& crew, std::optional<Grant> grant = std::nullopt) {
  Need n;
  n.id = id;
  n.crew_id = crew;
  n.kind = NeedKind::bell;
  n.title = "Gunner wants to run ls";
  n.detail = "Gunner is on the edit lane on one.";
  n.grant = std::move(grant);
  n.answer = std::make_shared<OneShot<std::string>>();
  return n;
}

TEST_F(HubMemberTest, NeedsJsonAndDenyBells) {
  EXPECT_EQ(needs_json(*hub), Json::array());
  Need breaker;
  breaker.id = 3;
  breaker.crew_id = "m1";
  breaker.kind = NeedKind::breaker;
  auto a1 = bell(1, "m1", Grant::command("exact:ls"));
  auto b2 = bell(2, "m2");
  auto a4 = bell(4, "m1");
  auto b5 = bell(5, "m2");
  // The answer pointers are kept here so the test can read the answers after the needs have been
  // pushed to the hub.
  auto ch1 = a1.answer, ch4 = a4.answer, ch2 = b2.answer;
  // a4's receiver is closed before the deny, yet the test still expects one event and needs 2 and
  // 5 left, so a closed channel does not stop the others from being dropped.
  ch4->close();  // its receiver is gone
  for (const Need& n : {a1, b2, breaker, a4, b5}) test::needs_of(*hub).push(n);
  EXPECT_EQ(need_to_json(a1), Json::parse(R"({"always":"Run exactly `ls`","crew_id":"m1",
    "detail":"Gunner is on the edit lane on one.","id":1,"kind":"bell","title":"Gunner wants to run ls"})"));
  EXPECT_EQ(need_to_json(breaker)["always"], nullptr);

  auto sub = test::events_of(*hub).subscribe();
  // Answers "deny" on m1's bells and drops all of m1's needs, the breaker included: of ids
  // 1,2,3,4,5 only m2's 2 and 5 are left, and m2's channel gets no answer.
  deny_bells(*hub, "m1");
  EXPECT_EQ(ch1->try_take(), "deny");
  EXPECT_EQ(ch2->try_take(), std::nullopt);
  auto events = drain(*sub);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]["type"], "needs");
  std::vector<int> left;
  for (const auto& n : events[0]["data"]) left.push_back(n["id"]);
  EXPECT_EQ(left, (std::vector<int>{2, 5}));

  // A member with no needs still gets one needs event with the unchanged list.
  deny_bells(*hub, "nobody");
  EXPECT_EQ(drain(*sub).size(), 1u);
}

}  // namespace
}  // namespace pelk::testing
