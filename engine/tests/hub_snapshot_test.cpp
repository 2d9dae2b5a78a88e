// The snapshot ("state") and the settings view.
#include <gtest/gtest.h>

#include "base/json.h"
#include "commands/settings_view.h"
#include "commands/snapshot.h"
#include "detect/detection.h"
#include "hub/guarded.h"
#include "hub/hub.h"
#include "hub/member_state.h"
#include "hub_fixture.h"
#include "workspaces/sandbox.h"

namespace pelk::testing {
namespace {

using HubSnapshotTest = HubTest;

// On a fresh engine the state reply shows the default settings as typed values, empty lists, spend
// 0.0, the engine list from engine_list because no detection has finished, and a null detect.
TEST_F(HubSnapshotTest, FreshEngine) {
  Json snap = ok("state");
  Json settings = {{"ship", "PELK"},
                   {"budget", 18.0},
                   {"breaker", true},
                   {"hard_stop", true},
                   {"quote_log", true},
                   {"sandbox", true},
                   {"sandbox_ok", sandbox_ok()},
                   {"sandbox_why", sandbox_why()},
                   {"version", "0.2.6"}};
  Json want = {{"settings", settings},
               {"islands", Json::array()},
               {"crew", Json::array()},
               {"tasks", Json::array()},
               {"log", Json::array()},
               {"needs", Json::array()},
               {"spent", 0.0},
               {"engines", engine_list(hub->data_dir, sandbox_ok())},
               {"detect", nullptr}};
  EXPECT_EQ(snap, want);
  // The budget is dumped as "18.0", so it is a double and not the integer 18.
  EXPECT_EQ(dump_json(snap["settings"]["budget"]), "18.0");
  ASSERT_FALSE(snap["engines"].empty());
}

TEST_F(HubSnapshotTest, SettingsViewReadsStoredTexts) {
  struct Case {
    const char* key;
    const char* stored;
    const char* view_key;
    Json shown;
  } cases[] = {
      {"budget", "12.5", "budget", 12.5},   {"budget", "abc", "budget", 18.0},
      {"budget", " 12", "budget", 18.0},    {"budget", "-2e1", "budget", -20.0},
      {"budget", ".5", "budget", 0.5},      {"budget", "1e", "budget", 18.0},
      {"budget", "0x10", "budget", 18.0},   {"budget", "Infinity", "budget", nullptr},
      {"budget", "-inf", "budget", nullptr}, {"budget", "NaN", "budget", nullptr},
      {"budget", "1e999", "budget", nullptr}, {"breaker", "true", "breaker", false},
      {"hard_stop", "0", "hard_stop", false}, {"quote_log", "1", "quote_log", true},
      {"sandbox", "OFF", "sandbox", true},   {"sandbox", "off", "sandbox", false},
      {"ship", "Black Pearl", "ship", "Black Pearl"},
  };
  // Each case replaces the stored text before reading the view: budget takes only strict decimal
  // forms, so a leading space, hex or a cut exponent gives the default 18, and a result that is
  // not finite gives null; the flags are true only for "1", and sandbox is on unless the text is
  // exactly "off".
  for (const auto& c : cases) {
    sql("INSERT OR REPLACE INTO settings(key,value) VALUES(?1,?2)", {c.key, c.stored});
    EXPECT_EQ(settings_json(*hub)[c.view_key], c.shown) << c.key << "=" << c.stored;
  }
  // Missing keys still appear: ship as "", budget as 18 and breaker as false, and there are still
  // nine fields.
  sql("DELETE FROM settings WHERE key IN ('ship','budget','breaker')");
  Json v = settings_json(*hub);
  EXPECT_EQ(v["ship"], "");
  EXPECT_EQ(v["budget"], 18.0);
  EXPECT_EQ(v["breaker"], false);
  EXPECT_EQ(v.size(), 9u);
}

// A detection holding an engines array replaces engine_list and is shown under detect; when
// engines is not an array the reply falls back to engine_list.
TEST_F(HubSnapshotTest, FinishedDetectionGivesTheEngines) {
  hub->detect.set(Json{{"engines", Json::array({{{"id", "claude"}}})}, {"scanned", 5}});
  Json snap = ok("state");
  EXPECT_EQ(snap["engines"], Json::array({{{"id", "claude"}}}));
  EXPECT_EQ(snap["detect"]["scanned"], 5);
  hub->detect.set(Json{{"engines", "not a list"}});
  snap = ok("state");
  EXPECT_EQ(snap["engines"], engine_list(hub->data_dir, sandbox_ok()));
}

TEST_F(HubSnapshotTest, ListsAndSpend) {
  add_island("i1", "one");
  add_member("m1", "Gunner");
  sql("INSERT INTO tasks(id,title,col,created) VALUES(3,'t','ideas',1)");
  sql("INSERT INTO log(id,kind,title,created) VALUES(4,'rule','r',1)");
  {
    auto db = hub->lock_db();
    // Spends for the day add up: 0.25 + 0.5 gives 0.75 in the reply.
    ASSERT_TRUE(db->add_spend("m1", 0.25).ok());
    ASSERT_TRUE(db->add_spend("m1", 0.5).ok());
  }
  Json snap = ok("state");
  ASSERT_EQ(snap["islands"].size(), 1u);
  ASSERT_EQ(snap["crew"].size(), 1u);
  EXPECT_EQ(snap["crew"][0]["name"], "Gunner");
  EXPECT_EQ(snap["crew"][0]["status"], "idle");
  EXPECT_EQ(snap["tasks"][0]["id"], 3);
  EXPECT_EQ(snap["log"][0]["id"], 4);
  EXPECT_EQ(snap["spent"], 0.75);
}

// The state written as text reads exactly like the tree of its parts dumped,
// with texts of every kind in the board, the squad and the log, and again
// after the board changed (its text is kept between reads).
TEST_F(HubSnapshotTest, StateTextIsTheDumpedTreeOfItsParts) {
  // The texts cover escapes, control characters, valid multi-byte UTF-8 and broken byte sequences,
  // so the writer's escaping must match dump_json for each one.
  const std::vector<std::string> texts = {
      "plain", "quote \" and backslash \\", "tab\tnew line\n", "caf\xc3\xa9 \xf0\x9f\x9a\x80", "broken \xff and cut \xe2\x9c",
  };
  add_island("i1", texts[1]);
  for (size_t i = 0; i < texts.size(); ++i) {
    // Odd members get the claude engine and even ones aider, so guarded differs across the crew
    // rows.
    add_member("m" + std::to_string(i), texts[i], i % 2 ? "claude" : "aider", "i1", int64_t(i));
    sql("INSERT INTO tasks(title,col,created,pri,note,ask) VALUES(?1,'doing',?2,?3,?1,?1)",
        {texts[i], int64_t(i), int64_t(i % 2)});
    sql("INSERT INTO log(kind,title,detail,created) VALUES('rule',?1,?1,1)", {texts[i]});
  }
  {
    auto db = hub->lock_db();
    ASSERT_TRUE(db->add_spend("m1", 0.1).ok());
    ASSERT_TRUE(db->set_setting("ship", texts[3]).ok());
  }
  // Builds the expected tree from the same store reads under one db lock, using member_view_locked
  // for the crew because the lock is already held.
  auto parts = [&] {
    auto db = hub->lock_db();
    Json want = Json::object();
    want["islands"] = island_json(*db->list_islands());
    want["tasks"] = Json(*db->list_tasks());
    want["log"] = Json(*db->list_log());
    want["spent"] = *db->spent_today();
    std::vector<CrewMember> crew = *db->list_crew();
    Json views = Json::array();
    for (const auto& m : crew) views.push_back(member_view_locked(*hub, *db, m));
    want["crew"] = views;
    return want;
  };
  // The second round checks that the kept board text is rebuilt after the tasks change rather than
  // served stale.
  for (int round = 0; round < 2; ++round) {
    Json want = parts();
    want["settings"] = settings_json(*hub);
    want["needs"] = Json::array();
    want["engines"] = engine_list(hub->data_dir, sandbox_ok());
    want["detect"] = nullptr;
    auto text = snapshot_text(*hub);
    ASSERT_TRUE(text.ok()) << text.error().full();
    EXPECT_EQ(*text, dump_json(want)) << "round " << round;
    // Flips each pri between 0 and 1 and appends to every title, so both the order and the texts
    // of the board can change.
    sql("UPDATE tasks SET pri=1-pri, title=title || ' again'");
  }
}

// A store read that fails is the reply's error, spend included (it is not 0).
TEST_F(HubSnapshotTest, FailingStoreReadIsTheError) {
  // For each of the two tables the hub is reopened and the table dropped, and the refused reply
  // must name the table, so a failed spend read is not shown as 0.
  for (const char* table : {"spend", "log"}) {
    reopen();
    sql(std::string("DROP TABLE ") + table);
    std::string why = refused("state");
    EXPECT_NE(why.find(table), std::string::npos) << why;
  }
}

}  // namespace
}  // namespace pelk::testing
