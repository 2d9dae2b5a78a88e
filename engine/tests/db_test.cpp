#include <gtest/gtest.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>

#include "base/clock.h"
#include "base/json.h"
#include "db/db.h"
#include "db/queries.h"

namespace pelk {
namespace {

namespace fs = std::filesystem;

class DbTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp rewrites the XXXXXX in place, so tmpl holds the real folder name afterwards. A fatal
    // failure here keeps the test body from running.
    char tmpl[] = "/tmp/pelk_db_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    // Only a path: no file exists until a test opens a Db or runs raw SQL on it.
    file_ = dir_ / "pelk.db";
  }
  // Removes the database together with anything SQLite left beside it in the folder.
  void TearDown() override { fs::remove_all(dir_); }

  Db open() {
    auto db = Db::open(file_);
    if (!db) ADD_FAILURE() << db.error().full();
    // Returned by value, so each test holds its Db as a local and can close it by leaving a scope,
    // as the reopen test does.
    return std::move(db).value();
  }
  static void exec(Db& db, const std::string& sql, const std::vector<SqlValue>& p = {}) {
    auto s = db.exec(sql, p);
    // A fatal assertion inside this helper returns only from the helper, not from the calling
    // test. The message names the SQL that failed.
    ASSERT_TRUE(s) << sql << ": " << s.error().full();
  }
  // Runs SQL on the file through a plain connection, as an older engine would.
  void raw_exec(const std::string& sql) {
    sqlite3* c = nullptr;
    ASSERT_EQ(sqlite3_open(file_.c_str(), &c), SQLITE_OK);
    char* err = nullptr;
    // sqlite3_exec runs each statement of the text in turn, so one call can both create a table
    // and fill it.
    int rc = sqlite3_exec(c, sql.c_str(), nullptr, nullptr, &err);
    EXPECT_EQ(rc, SQLITE_OK) << (err ? err : "");
    // The message is allocated by SQLite and must be freed with sqlite3_free. Closing here
    // releases the file before the Db under test opens it.
    sqlite3_free(err);
    sqlite3_close(c);
  }
  static std::vector<std::string> strings(Db& db, const std::string& sql) {
    auto r = db.query_all(sql, {}, [](const Stmt& s) { return s.text(0); });
    EXPECT_TRUE(r) << r.error().full();
    // On a failed read this records the failure and yields an empty list, so the test's comparison
    // fails instead of dereferencing an error.
    return r ? *r : std::vector<std::string>{};
  }
  static void add_member(Db& db, const std::string& id, const std::string& name, const std::string& island,
                         int64_t created = 1) {
    // Every column besides id, name, island and created gets a fixed value. Tests pass created to
    // set the crew order, as ListOrders does with 30 and 3.
    exec(db,
         "INSERT INTO crew(id,name,engine,role,island_id,lane,face,created) "
         "VALUES(?1,?2,'claude','Gunner',?3,'WRITE','f1',?4)",
         {id, name, island, created});
  }

  fs::path dir_, file_;
};

// The full column list of tasks in cid order. The first seven are exactly the columns of the old
// table built in OldTasksTableGainsColumnsAndReopenIsHarmless, and the rest must be appended by
// the upgrade in this order.
const std::vector<std::string> kTaskCols = {"id",  "title",  "col",    "island_id", "crew_id", "proof",
                                            "created", "note", "pri", "after_id", "ask",     "answer",
                                            "started", "finished", "by_name", "want",    "close_owed", "merge_note"};

TEST_F(DbTest, FreshFileGetsWholeSchema) {
  Db db = open();
  // sqlite_sequence is excluded because AUTOINCREMENT creates it on its own. Indexes named
  // sqlite_% are the automatic ones behind constraints, so messages_crew is the only index made on
  // purpose.
  EXPECT_EQ(strings(db, "SELECT name FROM sqlite_master WHERE type='table' AND name<>'sqlite_sequence' "
                        "ORDER BY name"),
            (std::vector<std::string>{"crew", "grants", "islands", "log", "messages", "settings", "spend",
                                      "tasks"}));
  EXPECT_EQ(strings(db, "SELECT name FROM sqlite_master WHERE type='index' AND name NOT LIKE 'sqlite_%'"),
            std::vector<std::string>{"messages_crew"});
  EXPECT_EQ(strings(db, "SELECT name FROM pragma_table_info('tasks') ORDER BY cid"), kTaskCols);
  // The connection must have switched the file to write-ahead logging.
  EXPECT_EQ(strings(db, "PRAGMA journal_mode"), std::vector<std::string>{"wal"});
}

TEST_F(DbTest, OldTasksTableGainsColumnsAndReopenIsHarmless) {
  // A tasks table with only the first seven columns and one row, as a file from an older engine
  // would hold.
  raw_exec(
      "CREATE TABLE tasks(id INTEGER PRIMARY KEY AUTOINCREMENT, title TEXT NOT NULL, col TEXT NOT NULL,"
      " island_id TEXT, crew_id TEXT, proof TEXT, created INTEGER NOT NULL);"
      "INSERT INTO tasks(title,col,created) VALUES('old one','ideas',7);");
  {
    Db db = open();
    EXPECT_EQ(strings(db, "SELECT name FROM pragma_table_info('tasks') ORDER BY cid"), kTaskCols);
    exec(db, "INSERT INTO settings(key,value) VALUES('ship','Kept')");
  }
  // On this second open every column already exists, so each upgrade step gets a duplicate-column
  // error that open must accept. The setting written before shows the data survived.
  Db db = open();  // every upgrade step now meets a duplicate column
  EXPECT_EQ(strings(db, "SELECT name FROM pragma_table_info('tasks') ORDER BY cid"), kTaskCols);
  EXPECT_EQ(db.get_setting("ship"), "Kept");
  auto tasks = db.list_tasks();
  ASSERT_TRUE(tasks) << tasks.error().full();
  ASSERT_EQ(tasks->size(), 1u);
  const Json& t = (*tasks)[0];
  EXPECT_EQ(t["title"], "old one");
  // The old row reads the added columns as defaults: note as empty text, pri as 0, and the rest as
  // null. The JSON keys differ from the column names: after_id reads as "after" and by_name as
  // "by".
  EXPECT_EQ(t["note"], "");
  EXPECT_EQ(t["pri"], 0);
  for (const char* k : {"after", "ask", "answer", "started", "finished", "by", "want"})
    EXPECT_TRUE(t[k].is_null()) << k;
}

TEST_F(DbTest, UpgradeErrorOtherThanDuplicateColumnFailsOpen) {
  // With a view named tasks, the upgrade fails for a reason other than a duplicate column, and
  // open must report SQLite's own text instead of going on.
  raw_exec("CREATE VIEW tasks AS SELECT 1 AS id");
  auto db = Db::open(file_);
  ASSERT_FALSE(db);
  EXPECT_EQ(db.error().text, "Cannot add a column to a view");
}

TEST_F(DbTest, OpenFailuresCarryLibraryText) {
  fs::path missing = dir_ / "no such folder" / "pelk.db";
  auto r = Db::open(missing);
  ASSERT_FALSE(r);
  // A folder that does not exist and a path under a plain file both give SQLite's text with the
  // path appended.
  EXPECT_EQ(r.error().text, "unable to open database file: " + missing.string());

  std::ofstream(dir_ / "plain") << "not a folder";
  fs::path under_file = dir_ / "plain" / "pelk.db";
  r = Db::open(under_file);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text, "unable to open database file: " + under_file.string());

  // 4096 bytes of 'x' lack the SQLite file header; this error carries no path.
  std::ofstream(file_) << std::string(4096, 'x');
  r = Db::open(file_);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text, "file is not a database");

  // Only failure is required for a path holding a byte that is not valid UTF-8; its text is not
  // checked.
  r = Db::open(fs::path(std::string("bad\xff/pelk.db")));
  EXPECT_FALSE(r);
}

TEST_F(DbTest, CrewRowsReadByType) {
  Db db = open();
  add_member(db, "m1", "Gunner", "i1");
  exec(db, "UPDATE crew SET temp=5, cost=2 WHERE id='m1'");
  auto m = db.get_member("m1");
  ASSERT_TRUE(m) << m.error().full();
  ASSERT_TRUE(m->has_value());
  const CrewMember& c = **m;
  EXPECT_EQ(c.name, "Gunner");
  EXPECT_EQ(c.lane, "WRITE");
  EXPECT_EQ(c.task, "");
  EXPECT_FALSE(c.session_id.has_value());
  // temp was set to the integer 5 and reads as true, and the integer cost 2 reads as the float
  // 2.0.
  EXPECT_TRUE(c.temp);
  EXPECT_DOUBLE_EQ(c.cost, 2.0);

  // An unknown id is a successful read of no member, not an error.
  auto none = db.get_member("nobody");
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_value());

  // An integer reads as a float; text does not.
  auto two = db.query_one("SELECT 2", {}, [](const Stmt& s) { return s.real(0); });
  ASSERT_TRUE(two && two->has_value());
  EXPECT_EQ(**two, 2.0);

  // A wrong storage class fails the row, and a list with it fails as a whole.
  add_member(db, "m2", "Bosun", "i1", 2);
  // Text in the numeric cost column makes the single read fail, and list_crew fails as a whole
  // rather than skipping the bad row.
  exec(db, "UPDATE crew SET cost='lots' WHERE id='m2'");
  EXPECT_FALSE(db.get_member("m2"));
  EXPECT_FALSE(db.list_crew());
}

TEST_F(DbTest, ParameterCountMustMatch) {
  Db db = open();
  // The count must match in both directions: one value for two placeholders fails, and so does one
  // value for none. Text that does not parse fails as well.
  EXPECT_FALSE(db.exec("SELECT ?1, ?2", {1}));
  EXPECT_FALSE(db.exec("SELECT 1", {1}));
  EXPECT_FALSE(db.exec("NOT SQL AT ALL"));
}

TEST_F(DbTest, TodoAndLogViews) {
  Db db = open();
  exec(db, "INSERT INTO tasks(id,title,col,created,after_id,crew_id) VALUES(4,'Fix','doing',100,3,'m1')");
  auto tasks = db.list_tasks();
  ASSERT_TRUE(tasks) << tasks.error().full();
  ASSERT_EQ(tasks->size(), 1u);
  // Keys come out sorted. Columns never set read as null, except note as "" and pri as 0.
  EXPECT_EQ(dump_json((*tasks)[0]),
            R"({"after":3,"answer":null,"ask":null,"by":null,"col":"doing","created":100,"crew_id":"m1",)"
            R"("finished":null,"id":4,"island_id":null,"note":"","pri":0,"proof":null,"started":null,)"
            R"("title":"Fix","want":null})");

  exec(db, "INSERT INTO log(kind,title,island_id,created) VALUES('rule','Test first','i1',5)");
  auto log = db.list_log();
  ASSERT_TRUE(log) << log.error().full();
  ASSERT_EQ(log->size(), 1u);
  EXPECT_EQ(dump_json((*log)[0]),
            R"({"detail":"","id":1,"island_id":"i1","kind":"rule","strikes":0,"title":"Test first"})");
}

// The board's list written as text reads exactly like the tree dumped, for
// every kind of text a todo can hold; a row of the wrong type fails both.
TEST_F(DbTest, TodoListTextIsTheDumpedList) {
  Db db = open();
  // The titles cover JSON escapes, control bytes, valid multi-byte UTF-8, invalid and cut-off
  // UTF-8, and empty text.
  const std::vector<std::string> titles = {
      "plain",
      "quote \" and backslash \\ and slash /",
      "tab\tnew line\ncarriage\rbell\x07 del\x7f",
      std::string("nul\0inside", 10),
      "caf\xc3\xa9 \xe2\x9c\x93 \xf0\x9f\x9a\x80",
      "broken \xff\xfe and cut \xe2\x9c",
      "",
  };
  // The parameters vary with i so each nullable column is tried both set and unset. For example,
  // i=3 gives pri 1, proof null, want set and after_id -5. started is 9000000000000 on every row,
  // beyond the 32-bit range.
  for (size_t i = 0; i < titles.size(); ++i)
    exec(db, "INSERT INTO tasks(title,col,created,pri,note,proof,want,after_id,started) VALUES(?1,'doing',?2,?3,?1,?4,?5,?6,?7)",
         {titles[i], int64_t(i), int64_t(i % 2), i % 3 ? SqlValue(titles[i]) : SqlValue(nullptr),
          i % 2 ? SqlValue(titles[i]) : SqlValue(nullptr), i % 2 ? SqlValue(int64_t(-5)) : SqlValue(nullptr),
          SqlValue(int64_t(9000000000000))});
  auto tree = db.list_tasks();
  std::string text = "prefix ";
  // append_tasks_text appends to what the string already holds, so the prefix must survive
  // untouched.
  ASSERT_TRUE(tree && db.append_tasks_text(text));
  EXPECT_EQ(text.substr(0, 7), "prefix ");
  EXPECT_EQ(text.substr(7), dump_json(Json(*tree)));

  // The text is kept between reads; each change is written again in its
  // place on the board, moves between urgent and not included.
  const char* const changes[] = {
      "UPDATE tasks SET title='changed \"once\"' WHERE id=2",
      "UPDATE tasks SET pri=1-pri WHERE id IN (1,4)",
      "INSERT INTO tasks(title,col,created,pri) VALUES('new and urgent','ideas',9,1)",
      "DELETE FROM tasks WHERE id=3",
      "UPDATE tasks SET note=note || ' more', started=NULL",
      "INSERT OR REPLACE INTO tasks(id,title,col,created) VALUES(5,'replaced','done',1)",
  };
  for (const char* change : changes) {
    exec(db, change);
    auto list = db.list_tasks();
    std::string again;
    // A fresh string each round: the text must match a new list_tasks after each change in turn,
    // not only the first time.
    ASSERT_TRUE(list && db.append_tasks_text(again)) << change;
    EXPECT_EQ(again, dump_json(Json(*list))) << change;
  }

  exec(db, "DELETE FROM tasks");
  std::string empty;
  ASSERT_TRUE(db.append_tasks_text(empty));
  EXPECT_EQ(empty, "[]");

  // A blob is the wrong storage class for title, so both the list and its text fail instead of
  // writing part of the board.
  exec(db, "INSERT INTO tasks(title,col,created) VALUES(x'00ff','doing',1)");
  EXPECT_FALSE(db.list_tasks());
  EXPECT_FALSE(db.append_tasks_text(empty));
}

TEST_F(DbTest, MessageViewsSetIdAndTs) {
  Db db = open();
  exec(db, "INSERT INTO messages(id,crew_id,ts,body) VALUES(12,'m1',500,?1)",
       {R"({"id":99,"kind":"me","text":"hi","ts":1})"});
  struct Case {
    const char* body;
  } odd[] = {{"not json {"}, {"null"}, {"[1,2]"}, {"5"}, {"\"text\""}};
  // Each body here is not a JSON object, and each must still read as an object holding only id and
  // ts.
  for (auto& c : odd) exec(db, "INSERT INTO messages(crew_id,ts,body) VALUES('m2',600,?1)", {c.body});

  auto m1 = db.recent_messages("m1", 60);
  ASSERT_TRUE(m1) << m1.error().full();
  ASSERT_EQ(m1->size(), 1u);
  EXPECT_EQ(dump_json((*m1)[0]), R"({"id":12,"kind":"me","text":"hi","ts":500})");

  auto m2 = db.recent_messages("m2", 60);
  ASSERT_TRUE(m2) << m2.error().full();
  ASSERT_EQ(m2->size(), 5u);
  for (size_t i = 0; i < m2->size(); ++i) {
    // The rows get ids 13 to 17 after the 12 inserted above and come back in id order.
    EXPECT_EQ((*m2)[i], (Json{{"id", 13 + i}, {"ts", 600}})) << odd[i].body;
  }
}

TEST_F(DbTest, MessagesAddEditAndRecentLimit) {
  Db db = open();
  uint64_t before = unix_now();
  std::vector<int64_t> ids;
  // Ten messages for "b" come in at i = 0, 50, …, 450, so the ids of "a" have gaps and the limit
  // must count rows of "a" alone.
  for (int i = 0; i < 500; ++i) {
    auto id = db.add_message("a", Json{{"kind", "me"}, {"text", std::to_string(i)}});
    ASSERT_TRUE(id) << id.error().full();
    ids.push_back(*id);
    if (i % 50 == 0) {
      ASSERT_TRUE(db.add_message("b", Json{{"kind", "me"}, {"text", "other"}}));
    }
  }
  auto got = db.recent_messages("a", 400);
  ASSERT_TRUE(got) << got.error().full();
  ASSERT_EQ(got->size(), 400u);
  for (size_t i = 0; i < 400; ++i) {
    // The newest 400 of 500 come back oldest first: row 0 is message 100 and row 399 is message
    // 499.
    EXPECT_EQ((*got)[i]["id"], ids[100 + i]);
    EXPECT_EQ((*got)[i]["text"], std::to_string(100 + i));
  }
  // The same shape of query as a recent-message read. Column 3 of EXPLAIN QUERY PLAN is its detail
  // text, which must name messages_crew.
  auto plan = db.query_all(
      "EXPLAIN QUERY PLAN SELECT id,ts,body FROM (SELECT id,ts,body FROM messages WHERE crew_id=?1 "
      "ORDER BY id DESC LIMIT ?2) ORDER BY id",
      {"a", 400}, [](const Stmt& s) { return s.text(3); });
  ASSERT_TRUE(plan) << plan.error().full();
  std::string details;
  for (auto& d : *plan) details += d + "\n";
  EXPECT_NE(details.find("messages_crew"), std::string::npos) << details;
  int64_t ts = (*got)[0]["ts"];
  // add_message stamps ts from the current clock.
  EXPECT_GE(ts, static_cast<int64_t>(before));

  // ts is forced to 7 first, so keeping ts through the edit can be told apart from restamping it.
  exec(db, "UPDATE messages SET ts=7 WHERE id=?1", {ids.back()});
  ASSERT_TRUE(db.edit_message(ids.back(), Json{{"kind", "me"}, {"text", "edited"}}));
  EXPECT_TRUE(db.edit_message(999999, Json::object()));  // unknown id: no error
  auto last = db.recent_messages("a", 1);
  ASSERT_TRUE(last && last->size() == 1);
  EXPECT_EQ((*last)[0]["text"], "edited");
  EXPECT_EQ((*last)[0]["ts"], 7);  // only the body changes
}

TEST_F(DbTest, Settings) {
  Db db = open();
  EXPECT_EQ(db.get_setting("ship"), std::nullopt);
  ASSERT_TRUE(db.set_setting("ship", ""));
  // An empty value is kept and read back as "", distinct from no setting.
  EXPECT_EQ(db.get_setting("ship"), "");
  ASSERT_TRUE(db.set_setting("ship", "Swift"));
  EXPECT_EQ(db.get_setting("ship"), "Swift");
  auto r = db.read_setting("budget");
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->has_value());

  // A failed read: none from get_setting, the error from read_setting.
  exec(db, "DROP TABLE settings");
  // The same failed read gives none from get_setting but the SQLite error from read_setting.
  EXPECT_EQ(db.get_setting("ship"), std::nullopt);
  r = db.read_setting("ship");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text, "no such table: settings");
}

TEST_F(DbTest, SpendSumsOneDayAndGrowsCost) {
  Db db = open();
  add_member(db, "m1", "Gunner", "i1");
  auto zero = db.spent_today();
  ASSERT_TRUE(zero);
  EXPECT_EQ(*zero, 0.0);
  ASSERT_TRUE(db.add_spend("m1", 0.25));
  ASSERT_TRUE(db.add_spend("m1", 0.5));
  // "ghost" has no crew row, yet its spend still counts toward today's total.
  ASSERT_TRUE(db.add_spend("ghost", 1.0));  // no crew row: still stored
  exec(db, "INSERT INTO spend(day,crew_id,usd) VALUES('d1','m1',100)");  // another day

  auto today = db.spent_today();
  ASSERT_TRUE(today);
  // Today is 0.25 + 0.5 + 1.0 = 1.75. The 100 stored under day 'd1' is left out.
  EXPECT_DOUBLE_EQ(*today, 1.75);
  EXPECT_EQ(strings(db, "SELECT day FROM spend WHERE crew_id='m1' AND day<>'d1'"),
            std::vector<std::string>{day_key()});
  auto m = db.get_member("m1");
  ASSERT_TRUE(m && m->has_value());
  // add_spend also adds to the member's cost: 0.25 + 0.5 = 0.75.
  EXPECT_DOUBLE_EQ((*m)->cost, 0.75);

  exec(db, "DROP TABLE spend");
  EXPECT_FALSE(db.spent_today());
  EXPECT_FALSE(db.add_spend("m1", 1.0));
  m = db.get_member("m1");
  // Once the spend table is gone, add_spend fails and the cost stays 0.75.
  EXPECT_DOUBLE_EQ((*m)->cost, 0.75);  // the cost is not touched when the spend row fails
}

TEST_F(DbTest, MemberByNameFoldsAsciiOnly) {
  Db db = open();
  add_member(db, "m1", "Gunner", "i1");
  add_member(db, "m2", "\u00e9lise", "i1");
  struct Case {
    const char* island;
    const char* name;
    const char* want;  // member id, or null for none
  } cases[] = {
      {"i1", "GUNNER", "m1"},       {"i1", "gunner", "m1"},     {"i2", "Gunner", nullptr},
      {"i1", "\u00e9LISE", "m2"},   {"i1", "\u00c9lise", nullptr}, {"i1", "Gunne", nullptr},
  };
  for (auto& c : cases) {
    auto r = db.member_by_name(c.island, c.name);
    ASSERT_TRUE(r) << r.error().full();
    if (c.want) {
      ASSERT_TRUE(r->has_value()) << c.name;
      EXPECT_EQ((*r)->id, c.want);
    } else {
      EXPECT_FALSE(r->has_value()) << c.name;
    }
  }
}

TEST_F(DbTest, ListOrders) {
  Db db = open();
  for (int id : {5, 9, 2}) {
    exec(db, "INSERT INTO tasks(id,title,col,created,pri) VALUES(?1,'t','ideas',1,?2)", {id, id == 9 ? 1 : 0});
  }
  auto tasks = db.list_tasks();
  ASSERT_TRUE(tasks);
  std::vector<int64_t> order;
  for (auto& t : *tasks) order.push_back(t["id"]);
  EXPECT_EQ(order, (std::vector<int64_t>{9, 2, 5}));

  exec(db, "INSERT INTO islands(id,name,path,created) VALUES('b','Beta','/b',20),('a','Alpha','/a',10)");
  auto islands = db.list_islands();
  ASSERT_TRUE(islands);
  // Alpha comes before Beta although it was inserted second.
  EXPECT_EQ(dump_json(island_json(*islands)),
            R"([{"id":"a","name":"Alpha","path":"/a"},{"id":"b","name":"Beta","path":"/b"}])");
  auto one = db.get_island("b");
  ASSERT_TRUE(one && one->has_value());
  EXPECT_EQ((*one)->name, "Beta");

  add_member(db, "late", "Late", "a", 30);
  add_member(db, "early", "Early", "a", 3);
  auto crew = db.list_crew();
  ASSERT_TRUE(crew);
  ASSERT_EQ(crew->size(), 2u);
  // The member created at 3 comes before the one created at 30.
  EXPECT_EQ((*crew)[0].id, "early");

  exec(db, "INSERT INTO log(kind,title,created) VALUES('rule','one',1),('mistake','two',2)");
  auto log = db.list_log();
  ASSERT_TRUE(log && log->size() == 2);
  // The log lists newest first.
  EXPECT_EQ((*log)[0]["title"], "two");
}

// The member is read first, then the caller's check on it, then its mission:
// each step's refusal wins over the later ones, and the check never sees a
// member that is not there.
TEST_F(DbTest, MemberAndMissionReadInOrder) {
  Db db = open();
  exec(db, "INSERT INTO islands(id,name,path,created) VALUES('i1','Reef','/reef',1)");
  add_member(db, "m1", "Gunner", "i1");
  // Island "gone" has no islands row, so m2's mission read fails once the check passes.
  add_member(db, "m2", "Scout", "gone");
  struct Case {
    const char* member;
    bool refuse;
    const char* error;  // null: read
  } cases[] = {
      {"nobody", true, "No such squad member."},
      {"m2", true, "refused"},
      {"m2", false, "That squad member's mission is gone."},
      {"m1", true, "refused"},
      {"m1", false, nullptr},
  };
  for (auto& c : cases) {
    std::vector<std::string> checked;
    // checked records each member the check saw. "nobody" must never reach it, and a refusal must
    // win over a missing mission.
    auto r = read_member_and_mission(db, c.member, [&](const CrewMember& m) -> Status {
      checked.push_back(m.id);
      if (c.refuse) return Error("refused");
      return {};
    });
    const bool exists = std::string(c.member) != "nobody";
    EXPECT_EQ(checked, exists ? std::vector<std::string>{c.member} : std::vector<std::string>{}) << c.member;
    if (c.error) {
      ASSERT_FALSE(r) << c.member;
      EXPECT_EQ(r.error().text, c.error);
    } else {
      ASSERT_TRUE(r) << r.error().full();
      EXPECT_EQ(r->member.name, "Gunner");
      EXPECT_EQ(r->mission.name, "Reef");
    }
  }
  // The check is optional; without it the member and mission are read straight through.
  auto plain = read_member_and_mission(db, "m1");
  ASSERT_TRUE(plain) << plain.error().full();
  EXPECT_EQ(plain->mission.path, "/reef");
}

// A todo's single columns: a missing todo is "No such todo.", a todo with
// the column unset reads as none, so the two are never confused.
TEST_F(DbTest, SingleTodoReadsTellAMissingTodoFromAnEmptyColumn) {
  Db db = open();
  exec(db, "INSERT INTO tasks(id,title,col,created) VALUES(1,'bare','ideas',1)");
  exec(db, "INSERT INTO tasks(id,title,col,island_id,crew_id,after_id,created) VALUES(2,'full','doing','i1','m1',1,1)");
  for (int64_t id : {1, 2}) {
    auto island = todo_island(db, id);
    auto crew = todo_crew_id(db, id);
    auto col = todo_col(db, id);
    auto after = todo_after(db, id);
    ASSERT_TRUE(island && crew && col && after) << id;
    EXPECT_EQ(*island, id == 2 ? std::optional<std::string>("i1") : std::nullopt);
    EXPECT_EQ(*crew, id == 2 ? std::optional<std::string>("m1") : std::nullopt);
    EXPECT_EQ(*col, id == 2 ? "doing" : "ideas");
    ASSERT_TRUE(after->has_value());
    EXPECT_EQ(**after, id == 2 ? std::optional<int64_t>(1) : std::nullopt);
    EXPECT_TRUE(todo_exists(db, id));
  }
  for (auto r : {todo_island(db, 9), todo_crew_id(db, 9)}) {
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text, "No such todo.");
  }
  auto col = todo_col(db, 9);
  ASSERT_FALSE(col);
  EXPECT_EQ(col.error().text, "No such todo.");
  auto after = todo_after(db, 9);
  ASSERT_TRUE(after);
  EXPECT_FALSE(after->has_value());
  EXPECT_FALSE(todo_exists(db, 9));
}

}  // namespace
}  // namespace pelk
