// The UI command dispatcher: names, argument rules, settings and grants.
#include <gtest/gtest.h>

#include <chrono>
#include <limits>
#include <thread>

#include "commands/args.h"
#include "db/db.h"
#include "hub/broadcast.h"
#include "hub_fixture.h"

namespace pelk::testing {
namespace {

using HubCommandsTest = HubTest;

// Names match as whole strings only: a change of case, a trailing space, an empty name or an
// underscore in place of the dot each gets "Unknown command: " followed by the name exactly as
// sent.
TEST_F(HubCommandsTest, NamesMatchExactly) {
  for (const char* name : {"STATE", "State", "state ", "", "Task.add", "crew.hire ", "need_answer", "pty.Open"})
    EXPECT_EQ(refused(name), std::string("Unknown command: ") + name);
  EXPECT_TRUE(ok("state").is_object());
  // Every word of the table has a body: each refuses its first argument.
  EXPECT_EQ(refused("task.add"), "Missing title.");
  EXPECT_EQ(refused("crew.hire"), "Missing name.");
  EXPECT_EQ(refused("need.answer"), "Missing id.");
  EXPECT_EQ(refused("pty.open"), "Missing id.");
}

// An array, a bare string or null as the body counts as an empty argument set. Commands that need
// an argument refuse with their first missing one, while state and grants.list, which need none,
// still answer.
TEST_F(HubCommandsTest, BodyThatIsNotAnObjectMissesEveryArgument) {
  for (const Json& body : {Json::array({"x"}), Json("key"), Json(nullptr)}) {
    EXPECT_EQ(refused("messages", body), "Missing crew_id.");
    EXPECT_EQ(refused("settings.set", body), "Missing key.");
    EXPECT_EQ(refused("grants.revoke", body), "Missing crew_id.");
    EXPECT_TRUE(ok("state", body).is_object());
    EXPECT_EQ(ok("grants.list", body), Json::array());
  }
}

TEST(HubArgs, Rules) {
  Json a = Json::parse(R"({"s":"  x ","blank":" \u3000 ","n":7,"neg":-3,"f":7.0,"e":1e2,"str":"7",
                           "big":9223372036854775807,"huge":18446744073709551615,"t":true,"one":1,"null":null})");
  // The text comes back untouched, outer spaces kept. Only blankness is judged, and "blank" (ASCII
  // spaces around U+3000) counts as missing, so blankness is judged beyond ASCII whitespace.
  EXPECT_EQ(required_text(a, "s").value(), "  x ");
  // A number or null where text is wanted is refused just as an absent key is.
  for (const char* key : {"blank", "n", "null", "absent"})
    EXPECT_EQ(required_text(a, key).error().text, std::string("Missing ") + key + ".");
  EXPECT_EQ(integer_id(a, "n").value(), 7);
  EXPECT_EQ(integer_id(a, "neg").value(), -3);
  EXPECT_EQ(integer_id(a, "big").value(), std::numeric_limits<int64_t>::max());
  // Only JSON integers that fit int64 are ids: 7.0 and 1e2 are floats despite whole values, "7" is
  // text, 18446744073709551615 overflows int64, and true is no number.
  for (const char* key : {"f", "e", "str", "huge", "t", "absent"})
    EXPECT_EQ(integer_id(a, key).error().text, "Missing id.") << key;
  // The unsigned reader reaches uint64's maximum but refuses -3, along with floats and text.
  EXPECT_EQ(unsigned_id(a, "huge").value(), std::numeric_limits<uint64_t>::max());
  EXPECT_EQ(unsigned_id(a, "n").value(), 7u);
  for (const char* key : {"neg", "f", "str"}) EXPECT_EQ(unsigned_id(a, key).error().text, "Missing id.") << key;
  EXPECT_EQ(optional_text(a, "s"), "  x ");
  EXPECT_EQ(optional_text(a, "n"), std::nullopt);
  // A flag is set only by JSON true: 1 and an absent key both read as false.
  EXPECT_TRUE(optional_flag(a, "t"));
  EXPECT_FALSE(optional_flag(a, "one"));
  EXPECT_FALSE(optional_flag(a, "absent"));
  // A value that is not an object: every argument is missing.
  EXPECT_EQ(required_text(Json::array({"x"}), "key").error().text, "Missing key.");
  EXPECT_EQ(integer_id(Json(5)).error().text, "Missing id.");
}

// An unknown crew gets an empty list; a blank crew_id is refused like a missing one.
TEST_F(HubCommandsTest, Messages) {
  EXPECT_EQ(refused("messages", Json::array()), "Missing crew_id.");
  EXPECT_EQ(refused("messages", {{"crew_id", "   "}}), "Missing crew_id.");
  EXPECT_EQ(ok("messages", {{"crew_id", "nobody"}}), Json::array());
  {
    auto db = test::lock_db(*hub);
    // The 402 inserts share one transaction, so they commit once.
    ASSERT_TRUE(db->exec("BEGIN").ok());
    for (int i = 0; i < 402; ++i) ASSERT_TRUE(db->add_message("m1", {{"kind", "me"}, {"n", i}}).ok());
    ASSERT_TRUE(db->exec("COMMIT").ok());
  }
  Json msgs = ok("messages", {{"crew_id", "m1"}});
  // Only the newest 400 come back, oldest first: of n = 0..401, the reply runs from 2 to 401.
  ASSERT_EQ(msgs.size(), 400u);
  EXPECT_EQ(msgs.front()["n"], 2);
  EXPECT_EQ(msgs.back()["n"], 401);
}

// The stored text is trimmed for strings, "0"/"1" for booleans, and 1 stays "1" while 1.0 keeps
// "1.0". Each success sends exactly one settings event whose data equals the state view.
TEST_F(HubCommandsTest, SettingsSetStoresTheValueTextAndSendsTheView) {
  auto stored = [&](const char* key) { return test::lock_db(*hub)->get_setting(key); };
  struct Case {
    const char* key;
    Json value;
    const char* text;
  } cases[] = {
      {"budget", " 25 ", "25"}, {"breaker", false, "0"},  {"breaker", 1, "1"},    {"breaker", 1.0, "1.0"},
      {"budget", 12.5, "12.5"}, {"sandbox", "off", "off"}, {"hard_stop", true, "1"}, {"ship", "Ship", "Ship"},
  };
  for (const auto& c : cases) {
    auto sub = test::events_of(*hub).subscribe();
    EXPECT_EQ(ok("settings.set", {{"key", c.key}, {"value", c.value}}), Json::object());
    EXPECT_EQ(stored(c.key), c.text) << c.key;
    auto events = drain(*sub);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0]["type"], "settings");
    EXPECT_EQ(events[0]["data"], ok("state")["settings"]);
  }
  // The last breaker case stored "1.0", and only the text "1" reads as on.
  EXPECT_EQ(ok("state")["settings"]["breaker"], false);  // "1.0" is not "1"

  struct Refusal {
    Json args;
    const char* why;
  } refusals[] = {
      {{{"key", "ship"}, {"value", ""}}, "Missing value."},
      {{{"key", "ship"}, {"value", "  "}}, "Missing value."},
      {{{"key", "ship"}, {"value", nullptr}}, "Missing value."},
      {{{"key", "ship"}, {"value", Json::array()}}, "Missing value."},
      {{{"key", "ship"}}, "Missing value."},
      {{{"key", "Ship"}, {"value", "x"}}, "Unknown setting."},
      {{{"key", "worktrees"}, {"value", "off"}}, "Unknown setting."},
      {{{"key", "billing.m1"}, {"value", "api"}}, "Unknown setting."},
      {{{"value", "x"}}, "Missing key."},
  };
  // Refusals write nothing and send nothing: ship keeps "Ship" from the cases above, and worktrees
  // never gets a row. Keys are case-sensitive.
  auto sub = test::events_of(*hub).subscribe();
  for (const auto& r : refusals) EXPECT_EQ(refused("settings.set", r.args), r.why) << dump_json(r.args);
  EXPECT_TRUE(drain(*sub).empty());
  EXPECT_EQ(stored("ship"), "Ship");
  EXPECT_EQ(stored("worktrees"), std::nullopt);
}

TEST_F(HubCommandsTest, GrantsListAndRevoke) {
  add_island("i1", "Alpha");
  add_island("i2", "Beta", 2);
  add_member("m1", "Zed", "claude", "i1");
  add_member("m2", "Amy", "claude", "i2");
  add_member("m3", "Orphan", "claude", "removed");
  // The grant for crew "gone" has no member and is left out of the list. The member on a missing
  // island shows mission null, and the unquoted raw Write, which is not JSON text, is shown as it
  // stands.
  sql("INSERT INTO grants(crew_id,grant_json) VALUES('m2','\"Write\"'),('m1','{\"Command\":\"npm test\"}'),"
      "('m3','Write'),('gone','\"Write\"')");
  Json list = ok("grants.list");
  Json want = Json::parse(R"([
    {"crew_id":"m3","mission":null,"name":"Orphan","raw":"Write","what":"Write"},
    {"crew_id":"m1","mission":"Alpha","name":"Zed","raw":"{\"Command\":\"npm test\"}",
     "what":"Run any `npm test ...` command"},
    {"crew_id":"m2","mission":"Beta","name":"Amy","raw":"\"Write\"","what":"Edit files in the mission"}])");
  EXPECT_EQ(list, want);

  Json revoke = {{"crew_id", "m1"}, {"raw", "{\"Command\":\"npm test\"}"}};
  EXPECT_EQ(ok("grants.revoke", revoke), Json::object());
  // Revoke matches crew_id and raw text exactly, so a second revoke of the same grant finds
  // nothing.
  EXPECT_EQ(refused("grants.revoke", revoke), "That permission was already gone.");
  EXPECT_EQ(refused("grants.revoke", {{"raw", "x"}}), "Missing crew_id.");
  EXPECT_EQ(refused("grants.revoke", {{"crew_id", "m1"}}), "Missing raw.");
  // Three grants were listed and one was revoked, leaving two.
  EXPECT_EQ(ok("grants.list").size(), 2u);
}

TEST_F(HubCommandsTest, EnginesScanRepliesAtOnceAndDetectFollows) {
  auto sub = test::events_of(*hub).subscribe();
  // The reply comes before the probe finishes, and an array body is accepted here.
  EXPECT_EQ(ok("engines.scan", Json::array()), Json::object());
  // The run probes programs on the PATH; wait for its event, bounded.
  std::vector<Json> detect;
  // Each pass drains the subscription and keeps only that pass's detect events, bounded by
  // test::kEventWaitMs.
  test::wait_until([&] { return !(detect = of_kind(drain(*sub), "detect")).empty(); }, test::kEventWaitMs, 50);
  ASSERT_EQ(detect.size(), 1u);
  EXPECT_EQ(ok("state")["detect"], detect[0]["data"]);
}

}  // namespace
}  // namespace pelk::testing
