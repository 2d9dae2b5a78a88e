// The shared queries on the store. REQUIRES: the hub's database lock held.
#include "base/clock.h"
#include "db/db.h"

namespace pelk {

namespace {

const std::string kCrewSelect = std::string("SELECT ") + CREW_COLS + " FROM crew";


Result<double> single_real(const Stmt& s) { return s.real(0); }

}  // namespace

Result<int64_t> Db::add_message(const std::string& crew_id, const Json& body) {
  auto s = exec("INSERT INTO messages(crew_id,ts,body) VALUES(?1,?2,?3)",
                {crew_id, unix_now(), dump_json(body)});
  if (!s) return s.error();
  return last_insert_rowid();
}

Status Db::edit_message(int64_t id, const Json& body) {
  return exec("UPDATE messages SET body=?2 WHERE id=?1", {id, dump_json(body)});
}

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

Result<std::optional<std::string>> Db::read_setting(const std::string& key) {
  return query_one("SELECT value FROM settings WHERE key=?1", {key},
                   [](const Stmt& s) { return s.text(0); });
}

std::optional<std::string> Db::get_setting(const std::string& key) {
  auto r = read_setting(key);
  if (!r) return std::nullopt;
  return std::move(*r);
}

Result<double> Db::spent_today() {
  auto r = query_one("SELECT COALESCE(SUM(usd),0) FROM spend WHERE day=?1", {day_key()}, single_real);
  if (!r) return r.error();
  return r->value_or(0.0);
}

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

Result<std::vector<Json>> Db::list_tasks() { return query_all(kListTasksSql, {}, task_json); }

Result<std::optional<Json>> Db::get_task(int64_t id) { return query_one(kGetTask, {id}, task_json); }

Status Db::append_tasks_text(std::string& out) { return board_->append(*this, out); }

Result<std::vector<Json>> Db::list_log() {
  return query_all("SELECT id,kind,title,detail,island_id,strikes FROM log ORDER BY id DESC", {}, log_json);
}

}  // namespace pelk
