/*
 * Reads from the store for the command layer. Each function takes the Db from its caller, runs one
 * prepared statement and returns the first store error from any prepare, bind, step or column
 * read.
 */
#include "hub/command_reads.h"

namespace pelk {

// One row per grant, ordered by mission name and then member name. The LEFT JOIN keeps grants of
// members with no mission, whose mission is read with opt_text.
Result<std::vector<GrantRow>> query_grants(Db& db) {
  auto st = db.prepare(
      "SELECT g.crew_id, g.grant_json, c.name, i.name FROM grants g JOIN crew c ON c.id=g.crew_id "
      "LEFT JOIN islands i ON i.id=c.island_id ORDER BY i.name, c.name");
  if (!st) return st.error();
  std::vector<GrantRow> rows;
  for (;;) {
    auto more = st->step();
    if (!more) return more.error();
    if (!*more) break;
    auto crew_id = st->text(0);
    if (!crew_id) return crew_id.error();
    auto grant = st->text(1);
    if (!grant) return grant.error();
    auto name = st->text(2);
    if (!name) return name.error();
    auto mission = st->opt_text(3);
    if (!mission) return mission.error();
    rows.push_back(GrantRow{std::move(*crew_id), std::move(*grant), std::move(*name), std::move(*mission)});
  }
  return rows;
}

Result<int64_t> island_member_count(Db& db, const std::string& island_id) {
  auto st = db.prepare("SELECT COUNT(*) FROM crew WHERE island_id=?1");
  if (!st) return st.error();
  if (auto b = st->bind({island_id}); !b) return b.error();
  auto row = st->step();
  if (!row) return row.error();
  // A COUNT query yields a row, but a missing row is still taken as zero.
  if (!*row) return int64_t{0};
  return st->integer(0);
}

Result<std::string> todo_col(Db& db, int64_t todo_id) {
  auto st = db.prepare("SELECT col FROM tasks WHERE id=?1");
  if (!st) return st.error();
  if (auto b = st->bind({todo_id}); !b) return b.error();
  auto row = st->step();
  if (!row) return row.error();
  if (!*row) return Error("No such todo.");
  return st->text(0);
}

}  // namespace pelk
