// The board's todo list as JSON text, kept between reads.
//
// The whole board goes out on every change of a todo (the "tasks" event) and
// in every "state", so its text is kept as one piece per todo in board order
// (urgent first, then by id). Temporary triggers on tasks mark every row that
// any statement of the connection inserts, updates or deletes, and the next
// read writes only those rows again. A commit by another connection, a
// rollback, a read inside an open transaction and a long run of marked rows
// all fall back to reading the whole table, so the text is never older than
// the rows it stands for.
#pragma once

#include <sqlite3.h>

#include <cstddef>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/result.h"
#include "db/records.h"

namespace pelk {

class Db;
class Stmt;

/// Every todo, urgent first, then by id: the board's list.
inline constexpr const char* kListTasksSql = "SELECT " PELK_TASK_COLS " FROM tasks ORDER BY pri DESC, id";

class BoardText {
 public:
  BoardText() = default;
  BoardText(const BoardText&) = delete;
  BoardText& operator=(const BoardText&) = delete;

  /// Creates the connection's change triggers on tasks and its rollback hook,
  /// which report to this object. It must outlive the connection's use.
  Status attach(Db& db, sqlite3* c);

  /// Appends the board's list as JSON text, exactly what dump_json writes for
  /// Db::list_tasks. A row that does not read fails the list with its error
  /// (`out` then holds part of it). REQUIRES: the hub's database lock held.
  Status append(Db& db, std::string& out);

 private:
  struct Key {
    int64_t pri;
    int64_t id;
  };
  struct BoardOrder {
    bool operator()(const Key& a, const Key& b) const { return a.pri != b.pri ? a.pri > b.pri : a.id < b.id; }
  };

  static void on_row_changed(sqlite3_context* ctx, int argc, sqlite3_value** argv);
  static void on_rollback(void* self);

  // The kept text is complete again, or false after a failed read.
  bool refresh(Db& db);
  bool rebuild(Db& db);
  bool reread_marked(Db& db);
  // Takes the row the statement stands on in place of any kept one; false
  // when the row has no id to keep it by.
  bool keep_row(const Stmt& s);
  void forget(int64_t id);
  void drop_all();

  std::map<Key, std::string, BoardOrder> rows_;  // each todo's text, in board order
  std::unordered_map<int64_t, int64_t> pri_;     // id -> pri of each kept row
  std::set<int64_t> unreadable_;                 // todos whose row fails to read
  size_t bytes_ = 0;                             // text held in rows_
  std::vector<int64_t> marked_;                  // changed since the last read; may repeat
  bool built_ = false;
  int64_t data_version_ = -1;  // of the connection, at the last read
  sqlite3* c_ = nullptr;
};

}  // namespace pelk
