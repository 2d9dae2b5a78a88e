// Opening the hub: the data folder, default settings and interrupted todos.
#include <gtest/gtest.h>

#include <fstream>
#include <map>

#include "db/db.h"
#include "hub/guarded.h"
#include "hub/hub.h"
#include "hub_fixture.h"
#include "roster/roster.h"

namespace pelk::testing {
namespace {

// Reads every settings row into a map under the hub's db lock; the loop ends at the last row, and
// a failed prepare leaves the map empty and fails the test.
std::map<std::string, std::string> all_settings(Hub& hub) {
  std::map<std::string, std::string> out;
  auto db = hub.lock_db();
  auto st = db->prepare("SELECT key, value FROM settings");
  EXPECT_TRUE(st.ok());
  while (st.ok() && st->step().value()) out[st->text(0).value()] = st->text(1).value();
  return out;
}

using HubOpenTest = HubTest;

// A first open on an empty folder makes the agents folder and pelk.db, writes exactly five default
// settings and loads a roster of seven roles.
TEST_F(HubOpenTest, FirstStartMakesFolderDefaultsAndRoster) {
  fs::path data = dir.path / "data";
  EXPECT_TRUE(fs::is_directory(data / "agents"));
  EXPECT_TRUE(fs::is_regular_file(data / "pelk.db"));
  EXPECT_EQ(all_settings(*hub), (std::map<std::string, std::string>{
                                    {"ship", "PELK"}, {"budget", "18"}, {"breaker", "1"},
                                    {"hard_stop", "1"}, {"quote_log", "1"}}));
  // data_dir is stored in its canonical form, so it is compared with the canonical data path.
  EXPECT_EQ(hub->data_dir, fs::canonical(data));
  EXPECT_EQ(hub->agent_sock(), "");  // no agents' socket address until one is bound
  EXPECT_EQ(hub->program, fs::path(PELK_BIN));
  std::vector<Role> roster = hub->roster.get();
  ASSERT_EQ(roster.size(), 7u);
  EXPECT_EQ(roster.front().name, "Scout");
  EXPECT_EQ(roster.back().name, "Ranger");
}

// A reopen writes back only keys that are missing: budget keeps 25, ship keeps its empty text,
// only the deleted quote_log returns as 1, and the count stays at 5.
TEST_F(HubOpenTest, RestartKeepsStoredSettingsAndWritesOnlyMissingOnes) {
  sql("UPDATE settings SET value='25' WHERE key='budget'");
  sql("UPDATE settings SET value='' WHERE key='ship'");
  sql("DELETE FROM settings WHERE key='quote_log'");
  reopen();
  auto s = all_settings(*hub);
  EXPECT_EQ(s["budget"], "25");
  EXPECT_EQ(s["ship"], "");  // an empty value is a value
  EXPECT_EQ(s["quote_log"], "1");
  EXPECT_EQ(s.size(), 5u);
}

TEST_F(HubOpenTest, UnreadableSettingFailsTheOpenAndIsNotOverwritten) {
  // A value stored as a blob cannot be read as text: the open must not take
  // that for a missing key and write the default over it.
  sql("UPDATE settings SET value=X'3235' WHERE key='budget'");
  // The fixture's hub is released before the second open on the same folder.
  hub.reset();
  auto h = Hub::open(dir.path / "data", "/usr/bin/pelk");
  ASSERT_FALSE(h.ok());
  // The store is opened directly after the failed open to show that the value is still stored as a
  // blob.
  auto db = Db::open(dir.path / "data" / "pelk.db");
  ASSERT_TRUE(db.ok());
  auto st = db->prepare("SELECT typeof(value) FROM settings WHERE key='budget'");
  ASSERT_TRUE(st.ok() && st->step().value());
  EXPECT_EQ(st->text(0).value(), "blob");
}

// After a restart, doing tasks with a crew_id go to wait with an ask naming the member, or a
// general one when no crew row exists (task 8, 'gone'); a doing task with no crew (9) stays in
// doing, and a wait task (10) keeps its own ask.
TEST_F(HubOpenTest, InterruptedTodosGoBackToWait) {
  add_member("g1", "Gunner");
  sql("INSERT INTO tasks(id,title,col,crew_id,created,started,note) VALUES(7,'a','doing','g1',1,100,'n7')");
  sql("INSERT INTO tasks(id,title,col,crew_id,created) VALUES(8,'b','doing','gone',1)");
  sql("INSERT INTO tasks(id,title,col,created) VALUES(9,'c','doing',1)");
  sql("INSERT INTO tasks(id,title,col,crew_id,created,ask) VALUES(10,'d','wait','g1',1,'q?')");
  reopen();
  auto db = hub->lock_db();
  auto st = db->prepare("SELECT id,col,crew_id,ask,started,note FROM tasks ORDER BY id");
  ASSERT_TRUE(st.ok());
  struct Row {
    std::string col;
    std::optional<std::string> crew, ask;
  };
  std::map<int64_t, Row> rows;
  while (st->step().value()) rows[st->integer(0).value()] = {st->text(1).value(), st->opt_text(2).value(),
                                                              st->opt_text(3).value()};
  EXPECT_EQ(rows[7].col, "wait");
  EXPECT_EQ(rows[7].crew, "g1");
  EXPECT_EQ(rows[7].ask, "The engine stopped while Gunner was on this. Send it back out when you're ready.");
  EXPECT_EQ(rows[8].col, "wait");
  EXPECT_EQ(rows[8].ask,
            "The engine stopped while a squad member was on this. Send it back out when you're ready.");
  EXPECT_EQ(rows[9].col, "doing");
  EXPECT_EQ(rows[9].ask, std::nullopt);
  EXPECT_EQ(rows[10].col, "wait");
  EXPECT_EQ(rows[10].ask, "q?");
  // The move to wait keeps the task's started time and note.
  auto kept = db->prepare("SELECT started, note FROM tasks WHERE id=7");
  ASSERT_TRUE(kept.ok() && kept->step().value());
  EXPECT_EQ(kept->integer(0).value(), 100);
  EXPECT_EQ(kept->text(1).value(), "n7");
}

// The data folder path points at a regular file, so the open fails, and it fails with a non-empty
// error text.
TEST(HubOpenFailure, UnusableDataFolderFails) {
  TempDir dir;
  std::ofstream(dir.path / "file") << "x";
  auto h = Hub::open(dir.path / "file", "/usr/bin/pelk");
  ASSERT_FALSE(h.ok());
  EXPECT_FALSE(h.error().text.empty());
}

}  // namespace
}  // namespace pelk::testing
