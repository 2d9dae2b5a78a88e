#include "db/board_text.h"

#include <algorithm>

#include "db/db.h"

namespace pelk {

namespace {

// Reported for every row a statement of the connection inserts, updates
// (under its old and its new id) or deletes; a DELETE without WHERE goes row
// by row too, since a table with triggers is never truncated at once.
const char* const kTriggers[] = {
    "CREATE TEMP TRIGGER pelk_task_inserted AFTER INSERT ON main.tasks BEGIN SELECT pelk_task_changed(NEW.id); END",
    "CREATE TEMP TRIGGER pelk_task_updated AFTER UPDATE ON main.tasks BEGIN"
    " SELECT pelk_task_changed(OLD.id), pelk_task_changed(NEW.id); END",
    "CREATE TEMP TRIGGER pelk_task_deleted AFTER DELETE ON main.tasks BEGIN SELECT pelk_task_changed(OLD.id); END",
};

// More marks than this between two reads, or more changed todos than
// kRereadMost at a read, and the whole table is read instead.
constexpr size_t kMarkedMost = 8192;
constexpr size_t kRereadMost = 512;

// The list straight from the table, for the reads the kept text cannot serve.
Status append_whole_list(Db& db, std::string& out) {
  auto st = db.prepare(kListTasksSql);
  if (!st) return st.error();
  out += '[';
  for (bool first = true;; first = false) {
    auto more = st->step();
    if (!more) return more.error();
    if (!*more) break;
    if (!first) out += ',';
    auto row = append_task_json(*st, out);
    if (!row) return row.error();
  }
  out += ']';
  return {};
}

}  // namespace

Status BoardText::attach(Db& db, sqlite3* c) {
  c_ = c;
  // The temporary triggers live in memory, never in a file of their own.
  if (auto st = db.exec("PRAGMA temp_store=MEMORY"); !st) return st;
  int rc = sqlite3_create_function_v2(c, "pelk_task_changed", 1, SQLITE_UTF8 | SQLITE_DIRECTONLY, this,
                                      on_row_changed, nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) return Error(sqlite3_errmsg(c));
  for (const char* sql : kTriggers) {
    if (auto st = db.exec(sql); !st) return st;
  }
  sqlite3_rollback_hook(c, on_rollback, this);
  return {};
}

void BoardText::on_row_changed(sqlite3_context* ctx, int, sqlite3_value** argv) {
  auto* self = static_cast<BoardText*>(sqlite3_user_data(ctx));
  if (self->built_) {
    if (self->marked_.size() < kMarkedMost) {
      self->marked_.push_back(sqlite3_value_int64(argv[0]));
    } else {
      self->built_ = false;
      self->marked_.clear();
    }
  }
  sqlite3_result_null(ctx);
}

void BoardText::on_rollback(void* self) {
  // Rows read since the transaction began may have been undone without a mark.
  static_cast<BoardText*>(self)->built_ = false;
}

Status BoardText::append(Db& db, std::string& out) {
  // Inside a transaction the rows read could still be rolled back.
  if (!sqlite3_get_autocommit(c_) || !refresh(db)) return append_whole_list(db, out);
  out.reserve(out.size() + bytes_ + rows_.size() + 2);
  out += '[';
  bool first = true;
  for (const auto& [key, text] : rows_) {
    if (!first) out += ',';
    first = false;
    out += text;
  }
  out += ']';
  return {};
}

bool BoardText::refresh(Db& db) {
  // Changes committed by other connections leave no mark here.
  auto version = db.query_one("PRAGMA data_version", {}, [](const Stmt& s) { return s.integer(0); });
  if (!version || !*version) {
    drop_all();
    return false;
  }
  if (**version != data_version_) {
    built_ = false;
    data_version_ = **version;
  }
  if (!(built_ ? reread_marked(db) : rebuild(db))) {
    drop_all();
    return false;
  }
  // A row that does not read fails the list; the whole read gives that error.
  return unreadable_.empty();
}

bool BoardText::rebuild(Db& db) {
  drop_all();
  auto st = db.prepare(kListTasksSql);
  if (!st) return false;
  for (;;) {
    auto more = st->step();
    if (!more) return false;
    if (!*more) break;
    if (!keep_row(*st)) return false;
  }
  built_ = true;
  return true;
}

bool BoardText::reread_marked(Db& db) {
  if (marked_.empty()) return true;
  std::sort(marked_.begin(), marked_.end());
  marked_.erase(std::unique(marked_.begin(), marked_.end()), marked_.end());
  if (marked_.size() > kRereadMost) return rebuild(db);
  std::string sql = "SELECT " PELK_TASK_COLS " FROM tasks WHERE id IN (";
  for (int64_t id : marked_) {
    sql += std::to_string(id);
    sql += ',';
  }
  sql.back() = ')';
  // Its text names these very ids: prepared for this read only, never kept in
  // the statement cache, where it would take the room of statements that run again.
  sqlite3_stmt* raw = nullptr;
  if (sqlite3_prepare_v2(c_, sql.data(), static_cast<int>(sql.size()), &raw, nullptr) != SQLITE_OK || !raw) {
    sqlite3_finalize(raw);
    return false;
  }
  Stmt st(c_, raw);
  // Every marked todo is let go; those still in the table come back.
  for (int64_t id : marked_) forget(id);
  marked_.clear();
  for (;;) {
    auto more = st.step();
    if (!more) return false;
    if (!*more) return true;
    if (!keep_row(st)) return false;
  }
}

bool BoardText::keep_row(const Stmt& s) {
  auto id = s.integer(0);
  if (!id) return false;
  forget(*id);
  std::string text;
  auto pri = s.integer(7);
  if (!pri || !append_task_json(s, text)) {
    unreadable_.insert(*id);
    return true;
  }
  bytes_ += text.size();
  pri_[*id] = *pri;
  rows_.emplace_hint(rows_.end(), Key{*pri, *id}, std::move(text));
  return true;
}

void BoardText::forget(int64_t id) {
  unreadable_.erase(id);
  auto p = pri_.find(id);
  if (p == pri_.end()) return;
  auto row = rows_.find(Key{p->second, id});
  bytes_ -= row->second.size();
  rows_.erase(row);
  pri_.erase(p);
}

void BoardText::drop_all() {
  rows_.clear();
  pri_.clear();
  unreadable_.clear();
  bytes_ = 0;
  marked_.clear();
  built_ = false;
}

}  // namespace pelk
