// The shared queries on the store, and the named statements of
// db/queries.h. REQUIRES: the hub's database lock held.
#include "db/queries.h"

#include "base/clock.h"
#include "base/json.h"
#include "db/db.h"

namespace pelk {

namespace {

// The ids a query of one integer column gives, in its order; the rows up to
// a failed step.
std::vector<int64_t> todo_ids(Db& db, std::string_view sql, const std::vector<SqlValue>& params) {
  std::vector<int64_t> out;
  auto st = db.prepare(sql, params);
  if (!st) return out;
  for (;;) {
    auto more = st->step();
    if (!more || !*more) break;
    // A row whose first column is not an integer is skipped; the scan goes on with the next row.
    if (auto id = st->integer(0)) out.push_back(*id);
  }
  return out;
}

// Every member read adds its own filter or order to this one prefix, so crew_from_row always sees
// the same columns.
const std::string kCrewSelect = std::string("SELECT ") + CREW_COLS + " FROM crew";


// Stmt::real accepts integers too, which spent_today needs: with no spend rows COALESCE yields the
// integer 0.
Result<double> single_real(const Stmt& s) { return s.real(0); }

}  // namespace

// The row id is read straight after the insert on the same connection, which the db lock keeps
// free of other inserts in between.
Result<int64_t> Db::add_message(const std::string& crew_id, const Json& body) {
  auto s = exec("INSERT INTO messages(crew_id,ts,body) VALUES(?1,?2,?3)",
                {crew_id, unix_now(), dump_json(body)});
  if (!s) return s.error();
  return last_insert_rowid();
}

// An unknown id updates no row and still succeeds.
Status Db::edit_message(int64_t id, const Json& body) {
  return exec("UPDATE messages SET body=?2 WHERE id=?1", {id, dump_json(body)});
}

// The inner query takes the newest n by id and the outer one turns them oldest first: ids 1 to 10
// with n=3 give 10,9,8, then 8,9,10. A negative n sets no limit in SQLite.
Result<std::vector<Json>> Db::recent_messages(const std::string& crew_id, int64_t n) {
  return query_all(
      "SELECT id,ts,body FROM (SELECT id,ts,body FROM messages WHERE crew_id=?1 ORDER BY id DESC LIMIT ?2) "
      "ORDER BY id",
      {crew_id, n}, message_json);
}

Status Db::set_setting(const std::string& key, const std::string& value) {
  return exec("INSERT INTO settings(key,value) VALUES(?1,?2) ON CONFLICT(key) DO UPDATE SET value=excluded.value",
              {key, value});
}

// No row gives none; a value stored as anything but text fails with the reader's type error.
Result<std::optional<std::string>> Db::read_setting(const std::string& key) {
  return query_one("SELECT value FROM settings WHERE key=?1", {key},
                   [](const Stmt& s) { return s.text(0); });
}

// A failed read and a missing key both come out as none here.
std::optional<std::string> Db::get_setting(const std::string& key) {
  auto r = read_setting(key);
  if (!r) return std::nullopt;
  return std::move(*r);
}

// Sums every member's row for the day. The aggregate always yields one row, so value_or only
// satisfies the optional.
Result<double> Db::spent_today() {
  auto r = query_one("SELECT COALESCE(SUM(usd),0) FROM spend WHERE day=?1", {day_key()}, single_real);
  if (!r) return r.error();
  return r->value_or(0.0);
}

// The upsert adds to the day's row: 0.25 then 0.5 for one member on one day leave 0.75. The
// member's running cost is raised next; an unknown member id changes no crew row.
Status Db::add_spend(const std::string& crew_id, double usd) {
  auto s = exec(
      "INSERT INTO spend(day,crew_id,usd) VALUES(?1,?2,?3) "
      "ON CONFLICT(day,crew_id) DO UPDATE SET usd=usd+excluded.usd",
      {day_key(), crew_id, usd});
  if (!s) return s;
  return exec("UPDATE crew SET cost=cost+?2 WHERE id=?1", {crew_id, usd});
}

Result<std::optional<CrewMember>> Db::get_member(const std::string& id) {
  return query_one(kCrewSelect + " WHERE id=?1", {id}, crew_from_row);
}

// lower() folds only ASCII, so "Ann" matches "ANN" but other letters must match exactly; with
// several matches, whichever row SQLite yields first is given.
Result<std::optional<CrewMember>> Db::member_by_name(const std::string& island_id, const std::string& name) {
  return query_one(kCrewSelect + " WHERE island_id=?1 AND lower(name)=lower(?2)", {island_id, name},
                   crew_from_row);
}

Result<std::vector<CrewMember>> Db::list_crew() {
  return query_all(kCrewSelect + " ORDER BY created", {}, crew_from_row);
}

Result<std::optional<Island>> Db::get_island(const std::string& id) {
  return query_one("SELECT id,name,path FROM islands WHERE id=?1", {id}, island_from_row);
}

Result<std::vector<Island>> Db::list_islands() {
  return query_all("SELECT id,name,path FROM islands ORDER BY created", {}, island_from_row);
}

namespace {
constexpr const char* kGetTask = "SELECT " PELK_TASK_COLS " FROM tasks WHERE id=?1";
}  // namespace

// Runs the very SQL BoardText reads, which is why append_tasks_text can write the same text as
// dump_json of this list.
Result<std::vector<Json>> Db::list_tasks() { return query_all(kListTasksSql, {}, task_json); }

Result<std::optional<Json>> Db::get_task(int64_t id) { return query_one(kGetTask, {id}, task_json); }

// BoardText may write only the rows marked since its last read and reuse the kept text of the
// others.
Status Db::append_tasks_text(std::string& out) { return board_->append(*this, out); }

// Newest first by id, not by the created time.
Result<std::vector<Json>> Db::list_log() {
  return query_all("SELECT id,kind,title,detail,island_id,strikes FROM log ORDER BY id DESC", {}, log_json);
}

// ---- Todos

namespace {

// Todos that were 'doing' with a member when the engine stopped go back to 'wait'.
constexpr const char* kRecoverTodos =
    "UPDATE tasks SET col='wait', ask='The engine stopped while ' || "
    "COALESCE((SELECT name FROM crew WHERE crew.id=tasks.crew_id),'a squad member')\n"
    "    || ' was on this. Send it back out when you''re ready.' WHERE col='doing' AND crew_id IS NOT NULL";

constexpr const char* kFreeTodos =
    "SELECT id,title,island_id,want FROM tasks t WHERE col='doing' AND crew_id IS NULL\n"
    "                         AND (after_id IS NULL OR NOT EXISTS(SELECT 1 FROM tasks d WHERE d.id=t.after_id AND "
    "d.col!='done'))\n"
    "                         ORDER BY pri DESC, id";

Error no_such_todo() { return Error("No such todo."); }

// The one optional text column that `sql` reads of todo `id`.
Result<std::optional<std::string>> todo_opt_text(Db& db, const char* sql, int64_t id) {
  auto r = db.query_one(sql, {id}, [](const Stmt& s) { return s.opt_text(0); });
  if (!r) return r.error();
  if (!r->has_value()) return no_such_todo();
  return std::move(**r);
}

Result<int64_t> single_integer(const Stmt& s) { return s.integer(0); }

// The count of a COUNT(*) query keyed by one text.
Result<int64_t> count_of(Db& db, const char* sql, const std::string& key) {
  // COUNT(*) always yields one row; value_or(0) only unwraps the optional.
  auto n = db.query_one(sql, {key}, single_integer);
  if (!n) return n.error();
  return n->value_or(0);
}

}  // namespace

Status recover_todos(Db& db) { return db.exec(kRecoverTodos); }

Result<int64_t> insert_todo(Db& db, const std::string& title, const std::optional<std::string>& island_id,
                            const std::optional<std::string>& crew_id) {
  auto st = db.exec("INSERT INTO tasks(title,col,island_id,crew_id,created) VALUES(?1,'ideas',?2,?3,?4)",
                    {title, island_id, crew_id, static_cast<int64_t>(unix_now())});
  if (!st) return st.error();
  return db.last_insert_rowid();
}

Status delete_todo(Db& db, int64_t id) { return db.exec("DELETE FROM tasks WHERE id=?1", {id}); }

bool todo_exists(Db& db, int64_t id) {
  auto r = db.query_one("SELECT 1 FROM tasks WHERE id=?1", {id}, single_integer);
  return r.ok() && r->has_value();
}

Result<std::optional<std::string>> todo_island(Db& db, int64_t id) {
  return todo_opt_text(db, "SELECT island_id FROM tasks WHERE id=?1", id);
}

Result<std::optional<std::string>> todo_crew_id(Db& db, int64_t id) {
  return todo_opt_text(db, "SELECT crew_id FROM tasks WHERE id=?1", id);
}

// Gives the column word as stored, not a Column.
Result<std::string> todo_col(Db& db, int64_t todo_id) {
  auto col = db.query_one("SELECT col FROM tasks WHERE id=?1", {todo_id}, [](const Stmt& s) { return s.text(0); });
  if (!col) return col.error();
  if (!*col) return no_such_todo();
  return std::move(**col);
}

Result<std::optional<std::optional<int64_t>>> todo_after(Db& db, int64_t id) {
  return db.query_one("SELECT after_id FROM tasks WHERE id=?1", {id}, [](const Stmt& s) { return s.opt_integer(0); });
}

// Any column that does not read, or a column word column_named does not know, gives one generic
// error in place of the reader's own.
Result<std::optional<TodoRow>> todo_row(Db& db, int64_t id) {
  return db.query_one("SELECT title,crew_id,proof,col FROM tasks WHERE id=?1", {id},
                      [](const Stmt& s) -> Result<TodoRow> {
                        auto title = s.text(0);
                        auto crew = s.opt_text(1);
                        auto proof = s.opt_text(2);
                        auto word = s.text(3);
                        auto col = word ? column_named(*word) : std::nullopt;
                        if (!title || !crew || !proof || !col) return Error("unreadable todo");
                        return TodoRow{*title, *crew, *proof, *col};
                      });
}

// note is NOT NULL with default '' and so read as text; answer may be NULL.
Result<std::optional<std::pair<std::string, std::optional<std::string>>>> todo_note_and_answer(Db& db, int64_t id) {
  return db.query_one("SELECT note,answer FROM tasks WHERE id=?1", {id},
                      [](const Stmt& s) -> Result<std::pair<std::string, std::optional<std::string>>> {
                        auto n = s.text(0);
                        auto a = s.opt_text(1);
                        if (!n || !a) return Error("unreadable todo");
                        return std::make_pair(*n, *a);
                      });
}

Status set_todo_title(Db& db, int64_t id, const std::string& title) {
  return db.exec("UPDATE tasks SET title=?2 WHERE id=?1", {id, title});
}

Status set_todo_note(Db& db, int64_t id, const std::string& note) {
  return db.exec("UPDATE tasks SET note=?2 WHERE id=?1", {id, note});
}

Status set_todo_want(Db& db, int64_t id, const std::optional<std::string>& member_id) {
  return db.exec("UPDATE tasks SET want=?2 WHERE id=?1", {id, member_id});
}

// pri is the first key of the board order, higher first; an unknown id changes nothing.
Status set_todo_pri(Db& db, int64_t id, int pri) { return db.exec("UPDATE tasks SET pri=?2 WHERE id=?1", {id, pri}); }

Status set_todo_after(Db& db, int64_t id, int64_t after_id) {
  return db.exec("UPDATE tasks SET after_id=?2 WHERE id=?1", {id, after_id});
}

Status clear_todo_after(Db& db, int64_t id) { return db.exec("UPDATE tasks SET after_id=NULL WHERE id=?1", {id}); }

Status store_todo_move(Db& db, int64_t id, Column col, const std::optional<std::string>& proof,
                       const std::optional<std::string>& crew_id, int64_t now,
                       const std::optional<std::string>& by_name, Column from_col,
                       const std::optional<std::string>& from_crew_id) {
  return db.exec(
      "UPDATE tasks SET col=?2, proof=?3, crew_id=?4, ask=CASE WHEN ?2='wait' THEN ask ELSE NULL END,\n"
      "             finished=CASE WHEN ?2='done' THEN ?5 ELSE NULL END, by_name=?6,\n"
      "             close_owed=CASE WHEN ?2<>'done' THEN NULL WHEN ?7='done' THEN close_owed ELSE 1 END,\n"
      "             merge_note=CASE WHEN ?2='done' AND ?7='done' THEN merge_note ELSE NULL END "
      "WHERE id=?1 AND col=?7 AND crew_id IS ?8",
      {id, column_word(col), proof, crew_id, now, by_name, column_word(from_col), from_crew_id});
}

// Steps a close from merge owed (1) to report owed (2) with the merge's outcome; from any other
// state it changes nothing, so a repeat is harmless.
Status note_close_merged(Db& db, int64_t id, const std::optional<std::string>& note) {
  return db.exec("UPDATE tasks SET close_owed=2, merge_note=?2 WHERE id=?1 AND close_owed=1", {id, note});
}

Status take_close_report(Db& db, int64_t id) {
  return db.exec("UPDATE tasks SET close_owed=NULL, merge_note=NULL WHERE id=?1 AND close_owed=2", {id});
}

Result<std::optional<OwedClose>> owed_close(Db& db, int64_t id) {
  return db.query_one("SELECT title,crew_id,proof,by_name,close_owed,merge_note FROM tasks WHERE id=?1 AND col='done'"
                      " AND close_owed IS NOT NULL",
                      {id}, [](const Stmt& s) -> Result<OwedClose> {
                        auto title = s.text(0);
                        auto crew = s.opt_text(1);
                        auto proof = s.opt_text(2);
                        auto by = s.opt_text(3);
                        auto owed = s.integer(4);
                        auto note = s.opt_text(5);
                        if (!title || !crew || !proof || !by || !owed || !note) return Error("unreadable todo");
                        return OwedClose{*title, *crew, proof->value_or(""), *by, *owed == 1, *note};
                      });
}

// Oldest finished close first, ties by id.
std::vector<int64_t> owed_closes(Db& db) {
  return todo_ids(db, "SELECT id FROM tasks WHERE close_owed IS NOT NULL AND col='done' ORDER BY finished, id", {});
}

Status ask_about_todo(Db& db, int64_t id, const std::string& ask, const std::string& member_id) {
  return db.exec("UPDATE tasks SET col='wait', ask=?2, crew_id=?3 WHERE id=?1", {id, ask, member_id});
}

Status set_todo_closer(Db& db, int64_t id, const std::string& member_id, const std::string& name) {
  return db.exec("UPDATE tasks SET crew_id=?2, by_name=?3 WHERE id=?1", {id, member_id, name});
}

Status answer_todo(Db& db, int64_t id, const std::string& answer, const std::optional<std::string>& keeper) {
  return db.exec("UPDATE tasks SET col='doing', ask=NULL, answer=?2, crew_id=?3 WHERE id=?1 AND col='wait'",
                 {id, answer, keeper});
}

Status park_member_todo(Db& db, int64_t id, const std::string& ask, const std::string& member_id) {
  return db.exec("UPDATE tasks SET col='wait', ask=?2 WHERE id=?1 AND col='doing' AND crew_id=?3",
                 {id, ask, member_id});
}

Status clear_todo_member(Db& db, int64_t id) { return db.exec("UPDATE tasks SET crew_id=NULL WHERE id=?1", {id}); }

Status release_todo(Db& db, int64_t todo_id, const std::string& member_id) {
  return db.exec("UPDATE tasks SET crew_id=NULL WHERE id=?1 AND crew_id=?2", {todo_id, member_id});
}

Status release_doing_todos(Db& db, const std::string& member_id) {
  return db.exec("UPDATE tasks SET crew_id=NULL WHERE col='doing' AND crew_id=?1", {member_id});
}

// ---- Dispatch

Result<Stmt> free_todos(Db& db) { return db.prepare(kFreeTodos); }

Result<FreeTodo> free_todo_row(const Stmt& s) {
  auto id = s.integer(0);
  auto title = s.text(1);
  auto island = s.opt_text(2);
  auto want = s.opt_text(3);
  if (!id || !title || !island || !want) return Error("unreadable todo");
  return FreeTodo{*id, *title, *island, *want};
}

// A failed prepare or step gives the members found so far, so member_busy then reports not busy.
std::set<std::string> busy_members(Db& db) {
  std::set<std::string> out;
  // A todo in 'doing' keeps its member busy, and so does one in 'done' whose
  // close (the commit of the member's copy and its merge) is still owed.
  auto st = db.prepare(
      "SELECT DISTINCT crew_id FROM tasks WHERE crew_id IS NOT NULL"
      " AND (col='doing' OR (col='done' AND close_owed IS NOT NULL))");
  if (!st) return out;
  for (;;) {
    auto more = st->step();
    if (!more || !*more) break;
    // A NULL is excluded by the query; a crew_id of another type is skipped.
    if (auto id = st->text(0)) out.insert(std::move(*id));
  }
  return out;
}

Status claim_todo(Db& db, int64_t todo_id, const std::string& member_id, int64_t now) {
  return db.exec("UPDATE tasks SET crew_id=?2, started=?3 WHERE id=?1 AND crew_id IS NULL AND col='doing'",
                 {todo_id, member_id, now});
}

std::vector<int64_t> doing_todo_ids(Db& db, const std::string& member_id) {
  return todo_ids(db, "SELECT id FROM tasks WHERE col='doing' AND crew_id=?1", {member_id});
}

// Builds the whole busy set for one lookup.
bool member_busy(Db& db, const std::string& member_id) { return busy_members(db).count(member_id) > 0; }

// ---- Squad members

Result<MemberAndMission> read_member_and_mission(Db& db, const std::string& member_id,
                                                 const std::function<Status(const CrewMember&)>& check) {
  // check runs after the member is read and before its mission is; its error is returned
  // unchanged.
  auto m = db.get_member(member_id);
  if (!m) return m.error();
  if (!m->has_value()) return Error("No such squad member.");
  if (check) {
    if (auto st = check(**m); !st) return st.error();
  }
  auto i = db.get_island((*m)->island_id);
  if (!i) return i.error();
  if (!i->has_value()) return Error("That squad member's mission is gone.");
  return MemberAndMission{std::move(**m), std::move(**i)};
}

Status insert_member(Db& db, const std::string& id, const std::string& name, const std::string& engine,
                     const std::string& role, const std::string& island_id, const std::string& lane,
                     const std::string& face, bool temp, int64_t created) {
  // temp is stored as 0 or 1.
  return db.exec(
      "INSERT INTO crew(id,name,engine,role,island_id,lane,face,temp,created) VALUES(?1,?2,?3,?4,?5,?6,?7,?8,?9)",
      {id, name, engine, role, island_id, lane, face, temp ? 1 : 0, created});
}

Status delete_member(Db& db, const std::string& id) {
  for (const char* sql : {"DELETE FROM crew WHERE id=?1", "DELETE FROM messages WHERE crew_id=?1",
                          "DELETE FROM grants WHERE crew_id=?1", "UPDATE tasks SET crew_id=NULL WHERE crew_id=?1",
                          "UPDATE tasks SET want=NULL WHERE want=?1"}) {
    if (auto st = db.exec(sql, {id}); !st) return st;
  }
  return {};
}

Status set_member_lane(Db& db, const std::string& id, const std::string& lane) {
  return db.exec("UPDATE crew SET lane=?2 WHERE id=?1", {id, lane});
}

Status set_member_task(Db& db, const std::string& id, const std::string& task) {
  return db.exec("UPDATE crew SET task=?2 WHERE id=?1", {id, task});
}

Status set_member_ctx(Db& db, const std::string& id, double fraction) {
  return db.exec("UPDATE crew SET ctx=?2 WHERE id=?1", {id, fraction});
}

Status set_session_id(Db& db, const std::string& id, const std::string& session_id) {
  return db.exec("UPDATE crew SET session_id=?2 WHERE id=?1", {id, session_id});
}

// Clears the id only if it is still this session, so a newer session id set meanwhile is kept.
Status forget_session_id(Db& db, const std::string& id, const std::string& session_id) {
  return db.exec("UPDATE crew SET session_id=NULL WHERE id=?1 AND session_id=?2", {id, session_id});
}

// ---- Missions

Status insert_island(Db& db, const std::string& id, const std::string& name, const std::string& path,
                     int64_t created) {
  return db.exec("INSERT INTO islands(id,name,path,created) VALUES(?1,?2,?3,?4)", {id, name, path, created});
}

Status delete_island(Db& db, const std::string& id) { return db.exec("DELETE FROM islands WHERE id=?1", {id}); }

Result<int64_t> island_member_count(Db& db, const std::string& island_id) {
  // The count of members whose island_id names this mission.
  return count_of(db, "SELECT COUNT(*) FROM crew WHERE island_id=?1", island_id);
}

// ---- Grants

Status add_grant(Db& db, const std::string& crew_id, const std::string& grant_json) {
  // UNIQUE(crew_id, grant_json) turns a repeat into a no-op; grants compare as exact text, so the
  // same grant written differently is another row.
  return db.exec("INSERT OR IGNORE INTO grants(crew_id,grant_json) VALUES(?1,?2)", {crew_id, grant_json});
}

Status revoke_grant(Db& db, const std::string& crew_id, const std::string& grant_json) {
  // Matches the grant's exact text, as add_grant stored it.
  return db.exec("DELETE FROM grants WHERE crew_id=?1 AND grant_json=?2", {crew_id, grant_json});
}

Result<std::vector<std::string>> grant_json_rows(Db& db, const std::string& member_id) {
  return db.query_all("SELECT grant_json FROM grants WHERE crew_id=?1", {member_id},
                      [](const Stmt& s) { return s.text(0); });
}

Result<GrantRow> grant_list_row(const Stmt& s) {
  // Each column is checked in turn and the first that fails returns its own error.
  auto crew_id = s.text(0);
  if (!crew_id) return crew_id.error();
  auto grant = s.text(1);
  if (!grant) return grant.error();
  auto name = s.text(2);
  if (!name) return name.error();
  auto mission = s.opt_text(3);
  if (!mission) return mission.error();
  return GrantRow{std::move(*crew_id), std::move(*grant), std::move(*name), std::move(*mission)};
}

Result<std::vector<GrantRow>> query_grants(Db& db) {
  // The inner join drops grants of members with no crew row; the left join keeps members whose
  // mission row is gone, with a NULL mission name, which sorts first.
  return db.query_all(
      "SELECT g.crew_id, g.grant_json, c.name, i.name FROM grants g JOIN crew c ON c.id=g.crew_id "
      "LEFT JOIN islands i ON i.id=c.island_id ORDER BY i.name, c.name",
      {}, grant_list_row);
}

// ---- Log

Status insert_log(Db& db, const std::string& kind, const std::string& title, const std::string& detail,
                  const std::optional<std::string>& island_id, int strikes, int64_t created) {
  return db.exec("INSERT INTO log(kind,title,detail,island_id,strikes,created) VALUES(?1,?2,?3,?4,?5,?6)",
                 {kind, title, detail, island_id, strikes, created});
}

Status delete_log(Db& db, int64_t id) { return db.exec("DELETE FROM log WHERE id=?1", {id}); }

// An unknown id changes nothing and still succeeds.
Status add_log_strike(Db& db, int64_t id) { return db.exec("UPDATE log SET strikes=strikes+1 WHERE id=?1", {id}); }

}  // namespace pelk
