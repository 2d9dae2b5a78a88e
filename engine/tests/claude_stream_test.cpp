// What single stream-json lines of a Claude Code member do, fed straight to
// the reader: tool activity and outcomes, the breaker, context use, billing
// and the end of a turn.
#include <gmock/gmock.h>

#include "hub/broadcast.h"
#include "hub/member_state.h"
#include "hub/needs.h"
#include "hub/session_table.h"
#include "hub_fixture.h"
#include "sessions/stream_json.h"

namespace pelk::testing {
namespace {

using ::testing::ElementsAre;

// The working folder given to the reader: paths inside it are shown relative to it (src/main.rs),
// and paths outside it are shown whole (/elsewhere/x).
const std::string kWork = "/work/reef";

// Feeds single stream-json lines to read_stream_json for m1 with no process behind them, then
// checks the session, stored chat, events and context use they leave.
class StreamTest : public HubTest {
 protected:
  void SetUp() override {
    HubTest::SetUp();
    add_island("i1", "Reef");
    add_member("m1", "Rook");
    // m1 starts each test as working; the subscription below comes after it, so this change's
    // event is not among those drained.
    set_member_state(*hub, "m1", MemberStatus::working, StationLabel{"chart", "thinking"});
    sub = test::events_of(*hub).subscribe();
  }
  // Each call is one output line, read at once on the test thread.
  void line(const Json& j) { read_stream_json(*hub, "m1", kWork, j); }
  void tool_use(const std::string& id, const std::string& name, const Json& input) {
    // One assistant message carrying a single tool_use block, the shape in which the agent asks
    // for a tool.
    line({{"type", "assistant"},
          {"message", {{"content", Json::array({{{"type", "tool_use"}, {"id", id}, {"name", name}, {"input", input}}})}}}});
  }
  // Results come back in a user message that points to the call through tool_use_id; is_error
  // marks a failed call.
  void tool_result(const std::string& id, const Json& content, bool is_error) {
    line({{"type", "user"},
          {"message",
           {{"content", Json::array({{{"type", "tool_result"}, {"tool_use_id", id}, {"content", content},
                                      {"is_error", is_error}}})}}}});
  }
  // A copy: later lines do not change it, so take a fresh one after each line.
  Session session() { return session_copy(*hub, "m1"); }
  std::vector<Json> chat() {
    auto db = test::lock_db(*hub);
    return *db->recent_messages("m1", 1000);
  }
  // drain empties the subscription, so each call sees only events since the previous one.
  std::vector<Json> events_of(const std::string& kind) { return of_kind(drain(*sub), kind); }
  double ctx() {
    auto db = test::lock_db(*hub);
    // Context use as the stored fraction of the window, from 0 to 1.
    return (*db->get_member("m1"))->ctx;
  }
  std::unique_ptr<Subscription> sub;
};

TEST_F(StreamTest, ToolCallsShowTheirActivityStationAndOutcome) {
  // The leading spaces are trimmed from the shown argument, and a test command puts the member at
  // the "cannons" station with the label "running tests".
  tool_use("t1", "Bash", {{"command", "  cargo test --all"}});
  auto s = session();
  EXPECT_EQ(s.station, "cannons");
  EXPECT_EQ(s.label, "running tests");
  EXPECT_EQ(s.turn_tools, 1u);
  // The call waits in `pending` under its id until its result arrives.
  ASSERT_EQ(s.pending.count("t1"), 1u);
  auto msgs = chat();
  ASSERT_EQ(msgs.size(), 1u);
  EXPECT_EQ(msgs[0]["verb"], "Ran");
  EXPECT_EQ(msgs[0]["arg"], "cargo test --all");
  // A call has no "ok" field until its result comes back.
  EXPECT_FALSE(msgs[0].contains("ok"));

  tool_result("t1", "running 3 tests\n\ntest result: ok. 3 passed\n\n", false);
  msgs = chat();
  EXPECT_EQ(msgs[0]["ok"], true);
  EXPECT_EQ(msgs[0]["res"], "test result: ok. 3 passed");
  EXPECT_EQ(msgs[0]["blocked"], false);
  auto updates = events_of("msg_update");
  ASSERT_EQ(updates.size(), 1u);
  // The result rewrites the stored message in place, and one msg_update event carries the whole
  // new body.
  EXPECT_EQ(updates[0]["data"]["msg"], msgs[0]);

  // A second result for the same call is ignored.
  tool_result("t1", "again", true);
  EXPECT_EQ(chat()[0]["res"], "test result: ok. 3 passed");
  // The ignored second result was an error, yet no failure is counted for it.
  EXPECT_EQ(session().turn_failures, 0u);

  tool_use("t2", "Read", {{"file_path", kWork + "/src/main.rs"}});
  EXPECT_EQ(chat()[1]["arg"], "src/main.rs");
  tool_result("t2", Json::array({{{"type", "text"}, {"text", "a\n"}}, {{"type", "text"}, {"text", "b"}}}), false);
  // A Read result given as text blocks is summed up as a line count rather than a last line.
  EXPECT_EQ(chat()[1]["res"], "3 lines");

  Json todos = Json::array({{{"content", "one"}, {"status", "completed"}}, {{"content", "  "}}, {{"content", "three"}}});
  tool_use("t3", "TodoWrite", {{"todos", todos}});
  // The blank-content entry is dropped from the list yet still counted in "of 3"; an entry without
  // a status is stored as "pending".
  EXPECT_EQ(chat()[2]["arg"], "1 of 3 done");
  EXPECT_EQ(chat()[2]["todos"], Json::parse(R"([{"st":"completed","text":"one"},{"st":"pending","text":"three"}])"));

  std::string old_lines;
  for (int i = 0; i < 10; ++i) old_lines += "line " + std::to_string(i) + "\n";
  tool_use("t4", "Edit", {{"file_path", "/elsewhere/x"}, {"old_string", old_lines}, {"new_string", std::string(300, 'y')}});
  auto edit = chat()[3];
  EXPECT_EQ(edit["arg"], "/elsewhere/x");
  // Ten removed lines are capped at 8 in the diff.
  EXPECT_EQ(edit["diff"]["del"].size(), 8u);
  // A 300-character added line is cut to 140 characters plus "…".
  EXPECT_EQ(edit["diff"]["add"][0], std::string(140, 'y') + "…");
}

TEST_F(StreamTest, FailuresCountBlockedCallsSkipTheBreakerAndRepeatsTripIt) {
  tool_use("b1", "Bash", {{"command", "rm -rf /"}});
  // The "PreToolUse:Bash hook error: " prefix marks a call the hook refused; only the reason after
  // it is kept.
  tool_result("b1", "PreToolUse:Bash hook error: Not on your lane.", true);
  auto blocked = chat().back();
  EXPECT_EQ(blocked["blocked"], true);
  EXPECT_EQ(blocked["ok"], false);
  EXPECT_EQ(blocked["res"], "Not on your lane.");
  // A blocked call still counts as a failure of the turn, but leaves the breaker's streak alone.
  EXPECT_EQ(session().turn_failures, 1u);
  EXPECT_FALSE(session().streak.signature.has_value()) << "a blocked call never touches the streak";

  for (int i = 0; i < 3; ++i) {
    std::string id = "f" + std::to_string(i);
    tool_use(id, "Bash", {{"command", "make"}});
    // Each output differs by its line number, yet three failures of the same command in a row trip
    // the breaker, so the repeat is not judged on the exact output text.
    tool_result(id, "\n  \n\nerror at line " + std::to_string(10 + i), true);
  }
  auto msgs = chat();
  // The breaker posts its own message right after the third failed call.
  auto last = msgs[msgs.size() - 2];
  EXPECT_EQ(last["kind"], "tool");
  EXPECT_EQ(msgs.back()["kind"], "breaker");
  EXPECT_EQ(last["res"], "error at line 12");
  EXPECT_EQ(last["ok"], false);
  EXPECT_TRUE(session().streak.tripped);
  // Tripping holds the member and raises exactly one need of kind "breaker".
  EXPECT_EQ(status_word(session().status), "held");
  {
    std::vector<Need> needs = test::needs_of(*hub).list();
    ASSERT_EQ(needs.size(), 1u);
    EXPECT_EQ(need_kind_word(needs[0].kind), "breaker");
  }

  // With the breaker off, failures are not counted but a success still clears.
  test::sessions_of(*hub).with("m1", [](Session* s) { s->streak.reset(); });
  ok("settings.set", {{"key", "breaker"}, {"value", "0"}});
  for (int i = 0; i < 3; ++i) {
    std::string id = "g" + std::to_string(i);
    tool_use(id, "Bash", {{"command", "make"}});
    tool_result(id, "boom", true);
  }
  // With the breaker off, failures leave no signature, so nothing builds up toward a trip.
  EXPECT_FALSE(session().streak.signature.has_value());
  EXPECT_FALSE(session().streak.tripped);
}

TEST_F(StreamTest, ContextUseFromUsageAndTheLargestWindow) {
  Json a = {{"type", "assistant"},
            {"message",
             {{"usage", {{"input_tokens", 1000}, {"cache_read_input_tokens", 99000}, {"cache_creation_input_tokens", 0}}},
              {"content", Json::array({{{"type", "text"}, {"text", "  \n "}}})}}}};
  line(a);
  // (1000 + 99000 + 0) / 200000 = 0.5: the input and both cache counts are summed and divided by a
  // 200000 window.
  EXPECT_DOUBLE_EQ(ctx(), 0.5);
  EXPECT_TRUE(chat().empty()) << "a blank text block posts nothing";
  a["message"]["usage"] = {{"input_tokens", 150000}};
  // Alone, 150000 / 200000 would be 0.75; the check comes only after the result line below.
  line(a);
  line({{"type", "result"},
        {"duration_ms", 1234.5},
        {"modelUsage", {{"a", {{"contextWindow", 200000}}}, {"b", {{"contextWindow", 1000000}}}}}});
  // The result reports windows of 200000 and 1000000; the larger is used and the last usage is
  // measured against it: 150000 / 1000000 = 0.15.
  EXPECT_DOUBLE_EQ(ctx(), 0.15);
  EXPECT_TRUE(chat().empty()) << "a fractional duration posts no summary";
  EXPECT_EQ(session().ctx_window, 1000000);
  a["message"]["usage"] = {{"input_tokens", 5000000}};
  line(a);
  // 5000000 / 1000000 would be 5, but context use is capped at 1.0.
  EXPECT_DOUBLE_EQ(ctx(), 1.0);
}

TEST_F(StreamTest, AnApiFailureIsSaidOnceAsAnErrorAndKeepsTheContextUse) {
  line({{"type", "assistant"},
        {"message", {{"model", "claude-sonnet-4-5"}, {"usage", {{"input_tokens", 50000}}}, {"content", Json::array()}}}});
  // 50000 / 200000 = 0.25 before the failure.
  ASSERT_DOUBLE_EQ(ctx(), 0.25);
  const std::string said = "API Error: 500 {\"type\":\"error\",\"error\":{\"type\":\"api_error\"}}";
  // What Claude Code writes itself when the API fails, before its result.
  line(Json::parse(R"({"type":"assistant","error":"server_error","session_id":"s1","parent_tool_use_id":null,
    "message":{"id":"m","type":"message","role":"assistant","model":"<synthetic>","stop_reason":"stop_sequence",
      "usage":{"input_tokens":0,"output_tokens":0,"cache_read_input_tokens":0,"cache_creation_input_tokens":0},
      "content":[{"type":"text","text":)" + Json(said).dump() + "}]}}"));
  // The error result repeats the same text the assistant line above carried.
  line({{"type", "result"}, {"subtype", "success"}, {"is_error", true}, {"result", said}});
  std::vector<std::string> kinds;
  for (const auto& m : chat()) kinds.push_back(m.value("kind", ""));
  // The API failure posts exactly one message, of kind "error"; the assistant line's text posts no
  // "text" message.
  EXPECT_THAT(kinds, ElementsAre("error"));
  EXPECT_EQ(chat()[0]["text"], said);
  // The zero usage on the assistant line does not reset the context use.
  EXPECT_DOUBLE_EQ(ctx(), 0.25);
  EXPECT_EQ(session().last_text, "") << "a made-up line is not the agent's last word";
}

TEST_F(StreamTest, BillingIsWrittenOnlyWhenItChanges) {
  Json init = {{"type", "system"}, {"subtype", "init"}, {"session_id", "s1"}, {"apiKeySource", "none"}};
  line(init);
  // The first init line writes billing and sends one crew event.
  EXPECT_EQ(events_of("crew").size(), 1u);
  line(init);
  // The same apiKeySource again writes nothing and sends no event.
  EXPECT_TRUE(events_of("crew").empty());
  init["apiKeySource"] = "ANTHROPIC_API_KEY";
  line(init);
  EXPECT_EQ(events_of("crew").size(), 1u);
  auto db = test::lock_db(*hub);
  // An apiKeySource of ANTHROPIC_API_KEY is stored as "api".
  EXPECT_EQ(db->get_setting("billing.m1"), "api");
}

TEST_F(StreamTest, AHeldMembersResultOnlyRefreshesItsView) {
  set_member_state(*hub, "m1", MemberStatus::held, StationLabel{"brig", "caught in the net"});
  // Drains the events from the held state change, so only the result's own events are counted
  // below.
  drain(*sub);
  line({{"type", "result"}, {"duration_ms", 5}, {"total_cost_usd", 0}});
  // The result does not move a held member back to idle.
  EXPECT_EQ(status_word(session().status), "held");
  EXPECT_EQ(events_of("crew").size(), 1u);
}

}  // namespace
}  // namespace pelk::testing
