// The board's text is kept between reads: after every way a todo changes,
// "state" and the next "tasks" event still say what the store says.
#include <sqlite3.h>

#include "board_fixture.h"
#include "commands/dispatch.h"
#include "commands/radio.h"
#include "commands/snapshot.h"
#include "db/db.h"
#include "hub/broadcast.h"
#include "hub/hub.h"
#include "hub/member_stopped.h"
#include "hub/session_table.h"

namespace pelk::testing {
namespace {

class BoardCacheTest : public BoardTest {
 protected:
  // The board as the store holds it now, read straight from the table.
  std::string stored_board() {
    auto db = hub->lock_db();
    auto list = db->list_tasks();
    EXPECT_TRUE(list.ok());
    return list.ok() ? dump_json(Json(*list)) : "";
  }

  // "state" and a fresh "tasks" event both carry the stored board.
  void expect_fresh(const std::string& after) {
    std::string want = stored_board();
    auto text = snapshot_text(*hub);
    ASSERT_TRUE(text.ok()) << after;
    auto state = parse_json(*text);
    ASSERT_TRUE(state) << after;
    EXPECT_EQ(dump_json((*state)["tasks"]), want) << "state after " << after;
    auto sub = hub->events->subscribe();
    hub->emit_tasks();
    auto ev = of_kind(drain(*sub), "tasks");
    ASSERT_EQ(ev.size(), 1u) << after;
    EXPECT_EQ(dump_json(ev[0]["data"]), want) << "tasks event after " << after;
  }

  // Runs one radio command as the member, with its session token.
  std::string radio_now(const std::string& member, std::vector<std::string> words) {
    std::string token = hub->sessions.insert_session(member, [](const Session& s) { return s.token; });
    Result<std::string> out = radio(hub, member, token, words);
    if (!out.ok()) return "error: " + out.error().text;
    return *out;
  }
};

TEST_F(BoardCacheTest, StateAndNextEventAgreeWithTheStoreAfterEveryChange) {
  std::string a = mission("alpha");
  int64_t one = todo("one", {{"island_id", a}});
  int64_t two = todo("two", {{"island_id", a}});
  int64_t three = todo("three");
  expect_fresh("task.add");

  ok("task.edit", {{"id", two}, {"title", "two, renamed"}, {"note", "a note"}, {"pri", true}});
  expect_fresh("task.edit moving a todo up the board");
  ok("task.edit", {{"id", three}, {"after", one}});
  expect_fresh("task.edit of after");

  std::string m = hire("Gunner", a);  // nothing in 'doing' yet
  ok("task.move", {{"id", two}, {"col", "doing"}});  // the dispatcher claims it for Gunner
  EXPECT_EQ(dump_json(Json(m)), dump_json(parse_json(stored_board()).value()[0]["crew_id"]));
  expect_fresh("task.move and the dispatcher's claim");

  EXPECT_EQ(radio_now(m, {"todo", "ask", std::to_string(two), "Which colour?"}).rfind("error", 0), std::string::npos);
  expect_fresh("the radio's todo ask");
  ok("task.answer", {{"id", two}, {"text", "Blue."}});
  expect_fresh("task.answer");
  EXPECT_EQ(radio_now(m, {"todo", "done", std::to_string(two), "--proof", "All 12 tests pass"}).rfind("error", 0),
            std::string::npos);
  expect_fresh("the radio's todo done");

  ok("task.move", {{"id", one}, {"col", "doing"}});
  member_stopped(*hub, m, "it fell over");
  expect_fresh("a stopped member's todos going to 'wait'");
  ok("crew.fire", {{"id", m}});
  expect_fresh("crew.fire");
  ok("task.delete", {{"id", three}});
  expect_fresh("task.delete");

  // Statements outside the commands: each row goes through the triggers.
  sql("INSERT OR REPLACE INTO tasks(id,title,col,created) VALUES(?1,'replaced','ideas',5)", {one});
  expect_fresh("a replaced row");
  sql("UPDATE tasks SET id=100 WHERE id=?1", {one});
  expect_fresh("a changed id");
  sql("BEGIN");
  sql("UPDATE tasks SET title='never' WHERE id=100");
  expect_fresh("a change inside an open transaction");
  sql("ROLLBACK");
  expect_fresh("the rollback");
  sql("DELETE FROM tasks");
  expect_fresh("a DELETE of every row");

  // Another connection's commit leaves no mark on this one.
  todo("four");
  expect_fresh("task.add");
  {
    sqlite3* c = nullptr;
    ASSERT_EQ(sqlite3_open((dir.path / "data" / "pelk.db").c_str(), &c), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(c, "UPDATE tasks SET title='from elsewhere'", nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(c);
  }
  expect_fresh("another connection's commit");
  EXPECT_NE(stored_board().find("from elsewhere"), std::string::npos);

  // A row that does not read fails the list, and the next good read recovers.
  sql("INSERT INTO tasks(id,title,col,created) VALUES(50,x'00ff','doing',1)");
  EXPECT_FALSE(snapshot_text(*hub).ok());
  sql("DELETE FROM tasks WHERE id=50");
  expect_fresh("removing the unreadable row");
}

TEST_F(BoardCacheTest, OpeningAgainPutsInterruptedTodosBackAndTheBoardShowsIt) {
  std::string a = mission("alpha");
  std::string m = hire("Gunner", a);
  int64_t id = todo("held", {{"island_id", a}});
  ok("task.move", {{"id", id}, {"col", "doing"}});
  expect_fresh("the claim");
  kill_all_agents();
  reopen();
  expect_fresh("opening again");
  EXPECT_NE(stored_board().find("The engine stopped while Gunner was on this."), std::string::npos);
}

// Each claim of a dispatch run sends the whole board once, and each carries
// the claims made so far.
TEST_F(BoardCacheTest, ADispatchRunSendsOneTasksEventPerClaim) {
  std::string a = mission("alpha");
  std::vector<int64_t> ids;
  for (int i = 0; i < 5; ++i) ids.push_back(todo("t" + std::to_string(i), {{"island_id", a}}));
  for (int64_t id : ids) sql("UPDATE tasks SET col='doing' WHERE id=?1", {id});
  std::vector<std::string> crew;
  for (int i = 0; i < 3; ++i) {
    // Hired outside the command, which would run the dispatcher itself.
    std::string id = "m" + std::to_string(i);
    sql("INSERT INTO crew(id,name,engine,role,island_id,lane,face,created) VALUES(?1,?2,'claude','Builder',?3,"
        "'WRITE','f',?4)",
        {id, "M" + std::to_string(i), a, int64_t{i}});
    crew.push_back(id);
  }
  auto sub = hub->events->subscribe();
  dispatch_todos(*hub);
  auto tasks = of_kind(drain(*sub), "tasks");
  ASSERT_EQ(tasks.size(), 3u);
  for (size_t n = 0; n < tasks.size(); ++n) {
    size_t held = 0;
    for (const auto& t : tasks[n]["data"]) held += !t["crew_id"].is_null();
    EXPECT_EQ(held, n + 1) << "event " << n;
  }
  EXPECT_EQ(dump_json(tasks.back()["data"]), stored_board());
}

}  // namespace
}  // namespace pelk::testing
