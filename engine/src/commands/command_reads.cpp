/*
 * Small SQL reads used by the commands. Each maps rows through Db::query_all or query_one and
 * passes on any column or query error.
 */
#include "commands/command_reads.h"

namespace pelk {

Result<std::vector<GrantRow>> query_grants(Db& db) {
  // The LEFT JOIN keeps members with no island; their mission name is read with opt_text.
  return db.query_all(
      "SELECT g.crew_id, g.grant_json, c.name, i.name FROM grants g JOIN crew c ON c.id=g.crew_id "
      "LEFT JOIN islands i ON i.id=c.island_id ORDER BY i.name, c.name",
      {}, [](const Stmt& s) -> Result<GrantRow> {
        auto crew_id = s.text(0);
        if (!crew_id) return crew_id.error();
        auto grant = s.text(1);
        if (!grant) return grant.error();
        auto name = s.text(2);
        if (!name) return name.error();
        auto mission = s.opt_text(3);
        if (!mission) return mission.error();
        return GrantRow{std::move(*crew_id), std::move(*grant), std::move(*name), std::move(*mission)};
      });
}

Result<int64_t> island_member_count(Db& db, const std::string& island_id) {
  auto n = db.query_one("SELECT COUNT(*) FROM crew WHERE island_id=?1", {island_id},
                        [](const Stmt& s) { return s.integer(0); });
  if (!n) return n.error();
  // An absent row counts as zero.
  return n->value_or(0);
}

Result<int64_t> doing_count(Db& db, const std::string& member_id) {
  auto n = db.query_one("SELECT COUNT(*) FROM tasks WHERE col='doing' AND crew_id=?1", {member_id},
                        [](const Stmt& s) { return s.integer(0); });
  if (!n) return n.error();
  return n->value_or(0);
}

Result<std::string> todo_col(Db& db, int64_t todo_id) {
  auto col = db.query_one("SELECT col FROM tasks WHERE id=?1", {todo_id}, [](const Stmt& s) { return s.text(0); });
  if (!col) return col.error();
  if (!*col) return Error("No such todo.");
  return std::move(**col);
}

}  // namespace pelk
