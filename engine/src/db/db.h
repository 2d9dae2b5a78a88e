// The engine's store: one SQLite connection to "pelk.db" in the data folder.
//
// A Db is used only under the hub's database lock (Hub::lock_db): the
// connection is opened without SQLite's own mutex. A statement is prepared
// the first time its SQL text runs and kept, reset, for the next run. The
// board's list is also kept as text (db/board_text.h), which every write to
// tasks marks as changed. Commits are written without waiting for the disk
// and made durable by sync_log, which the hub's lock runs once it has let go.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "base/json_fwd.h"
#include "base/result.h"
#include "db/board_text.h"
#include "db/records.h"
#include "db/stmt_cache.h"

namespace pelk {

/// A value bound to a statement parameter (?1, ?2, ...).
struct SqlValue {
  enum class Kind { Null, Int, Real, Text } kind = Kind::Null;
  int64_t i = 0;
  double r = 0;
  std::string s;

  SqlValue() = default;
  SqlValue(std::nullptr_t) {}
  SqlValue(int v) : kind(Kind::Int), i(v) {}
  SqlValue(int64_t v) : kind(Kind::Int), i(v) {}
  SqlValue(uint64_t v) : kind(Kind::Int), i(static_cast<int64_t>(v)) {}
  SqlValue(double v) : kind(Kind::Real), r(v) {}
  SqlValue(std::string v) : kind(Kind::Text), s(std::move(v)) {}
  SqlValue(std::string_view v) : kind(Kind::Text), s(v) {}
  SqlValue(const char* v) : kind(Kind::Text), s(v) {}
  SqlValue(const std::optional<std::string>& v) {
    if (v) { kind = Kind::Text; s = *v; }
  }
  SqlValue(const std::optional<int64_t>& v) {
    if (v) { kind = Kind::Int; i = *v; }
  }
};

class Stmt;

/// The record type T of a row function Stmt -> Result<T>.
template <class R>
struct result_value;
template <class T>
struct result_value<Result<T>> {
  using type = T;
};
template <class F>
using row_value_t = typename result_value<std::invoke_result_t<F, const Stmt&>>::type;

/// The refusal of a write after the database file was deleted while the engine
/// ran: stored there, it would be gone at the next start.
inline constexpr char kDatabaseRemoved[] = "The database file was removed; restart the engine.";

/// One prepared statement. When it goes out of scope it is given back to
/// the cache it came from (`home`), or finalised when it has none.
class Stmt {
 public:
  Stmt(sqlite3* db, sqlite3_stmt* s, StmtCache* home = nullptr) : db_(db), s_(s), home_(home) {}
  Stmt(Stmt&& o) noexcept : db_(o.db_), s_(o.s_), home_(o.home_) { o.s_ = nullptr; }
  Stmt(const Stmt&) = delete;
  Stmt& operator=(const Stmt&) = delete;
  ~Stmt();

  /// Binds the parameters by position; their number must match the statement's.
  Status bind(const std::vector<SqlValue>& params);
  /// Steps once: true when a row is ready, false when done.
  Result<bool> step();
  /// Steps to the end (for statements that return no rows).
  Status run();

  /// Column readers by type; each fails with a type error for another storage class.
  Result<std::string> text(int col) const;
  Result<std::optional<std::string>> opt_text(int col) const;
  /// Like text and opt_text, without a copy: valid until the next step.
  Result<std::string_view> text_view(int col) const;
  Result<std::optional<std::string_view>> opt_text_view(int col) const;
  Result<int64_t> integer(int col) const;
  Result<std::optional<int64_t>> opt_integer(int col) const;
  Result<double> real(int col) const;  // accepts integers too
  int column_type(int col) const;

 private:
  Error type_error(int col, const char* wanted) const;
  sqlite3* db_;
  sqlite3_stmt* s_;
  StmtCache* home_;
};

/// The engine's database handle.
class Db {
 public:
  /// Opens (creating when missing) the file, sets WAL and foreign keys, runs the
  /// schema and the upgrade steps of older files.
  static Result<Db> open(const std::filesystem::path& file);

  Db(Db&& o) noexcept
      : c_(o.c_), cache_(std::move(o.cache_)), board_(std::move(o.board_)), files_(std::move(o.files_)) {
    o.c_ = nullptr;
  }
  Db& operator=(Db&& o) noexcept;
  Db(const Db&) = delete;
  ~Db();

  /// Prepares one statement, or takes the kept one of the same text (the
  /// caller binds and steps it).
  Result<Stmt> prepare(std::string_view sql);
  /// Prepares one statement and binds its parameters.
  Result<Stmt> prepare(std::string_view sql, const std::vector<SqlValue>& params);
  /// Prepares, binds and runs one statement that returns no rows.
  Status exec(std::string_view sql, const std::vector<SqlValue>& params = {});
  /// Rows changed by the last INSERT, UPDATE or DELETE.
  int64_t changes() const;
  /// Row id of the last INSERT.
  int64_t last_insert_rowid() const;

  /// Whether a transaction was committed since the last call, which then
  /// owes a sync_log() before it is acknowledged. REQUIRES: db lock held.
  bool take_commits();
  /// Makes every commit so far durable by syncing the write-ahead log. Needs
  /// no lock: commits are written without waiting for the disk, under the
  /// lock, and synced here, after it is let go, so that a slow disk holds up
  /// only the writer, never the readers and writers queued behind it.
  void sync_log() const;

  /// The files held open beside the connection (db/db.cpp).
  struct Files;
  struct FilesDeleter {
    void operator()(Files* f) const;
  };

  /// Runs `sql` with `params` and gives its first row through `row`, or none
  /// when it yields no row. `row` is a Stmt -> Result<T> function.
  template <class F>
  auto query_one(std::string_view sql, const std::vector<SqlValue>& params, F row)
      -> Result<std::optional<row_value_t<F>>>;
  /// Runs `sql` with `params` and gives every row through `row`, in order; the
  /// first failing row fails the whole list.
  template <class F>
  auto query_all(std::string_view sql, const std::vector<SqlValue>& params, F row)
      -> Result<std::vector<row_value_t<F>>>;

  // Shared queries. REQUIRES: the hub's database lock held (for all of them).

  /// Stores a chat message with the current time; gives its row id.
  Result<int64_t> add_message(const std::string& crew_id, const Json& body);
  /// Replaces a message's body (an unknown id changes nothing).
  Status edit_message(int64_t id, const Json& body);
  /// The member's N newest messages as MessageViews, oldest first.
  Result<std::vector<Json>> recent_messages(const std::string& crew_id, int64_t n);
  /// Inserts or overwrites one setting.
  Status set_setting(const std::string& key, const std::string& value);
  /// The setting's value; none when missing or when the read fails.
  std::optional<std::string> get_setting(const std::string& key);
  /// Like get_setting, but a failed read is an error rather than none.
  Result<std::optional<std::string>> read_setting(const std::string& key);
  /// Today's total spend in dollars; a failed read is an error.
  Result<double> spent_today();
  /// Adds dollars to today's spend of the member and to the member's cost.
  Status add_spend(const std::string& crew_id, double usd);
  /// One member, none, or the error.
  Result<std::optional<CrewMember>> get_member(const std::string& id);
  /// A member of the mission by name (ASCII case folded by SQL lower()).
  Result<std::optional<CrewMember>> member_by_name(const std::string& island_id, const std::string& name);
  /// Every member of every mission, by hiring time.
  Result<std::vector<CrewMember>> list_crew();
  /// One mission, none, or the error.
  Result<std::optional<Island>> get_island(const std::string& id);
  /// Every mission, by creation time.
  Result<std::vector<Island>> list_islands();
  /// Every todo as a TodoView, urgent first, then by id.
  Result<std::vector<Json>> list_tasks();
  /// One todo as a TodoView, none, or the error.
  Result<std::optional<Json>> get_task(int64_t id);
  /// Appends the same list as JSON text, exactly dump_json of list_tasks,
  /// written without building the tree from the text kept of each todo (the
  /// board's list is sent on every change). On an error `out` holds part of
  /// the list.
  Status append_tasks_text(std::string& out);
  /// Every log entry as a LogView, newest first.
  Result<std::vector<Json>> list_log();

 private:
  explicit Db(sqlite3* c);
  sqlite3* c_;
  std::unique_ptr<StmtCache> cache_;  // finalised before the connection closes
  std::unique_ptr<BoardText> board_;  // at a fixed address: the connection's triggers report to it
  std::unique_ptr<Files, FilesDeleter> files_;  // at a fixed address: the commit hook writes to it
};

/// One read transaction while it lives: the reads in it see one snapshot of
/// the store and take the file's locks once. Inside a transaction already
/// it does nothing. REQUIRES: db lock held for all its life.
class ReadTransaction {
 public:
  explicit ReadTransaction(Db& db);
  ~ReadTransaction();
  ReadTransaction(const ReadTransaction&) = delete;
  ReadTransaction& operator=(const ReadTransaction&) = delete;

 private:
  Db& db_;
  bool open_;
};

/// Row readers: one result row → record or view, or the row's type error.
Result<CrewMember> crew_from_row(const Stmt& s);
Result<Island> island_from_row(const Stmt& s);
Result<Json> task_json(const Stmt& s);
/// Appends the row's TodoView as JSON text, as dump_json of task_json would.
Status append_task_json(const Stmt& s, std::string& out);
Result<Json> log_json(const Stmt& s);
Result<Json> message_json(const Stmt& s);

template <class F>
auto Db::query_one(std::string_view sql, const std::vector<SqlValue>& params, F row)
    -> Result<std::optional<row_value_t<F>>> {
  using T = row_value_t<F>;
  auto st = prepare(sql, params);
  if (!st) return st.error();
  auto more = st->step();
  if (!more) return more.error();
  if (!*more) return std::optional<T>();
  auto v = row(*st);
  if (!v) return v.error();
  return std::optional<T>(std::move(*v));
}

template <class F>
auto Db::query_all(std::string_view sql, const std::vector<SqlValue>& params, F row)
    -> Result<std::vector<row_value_t<F>>> {
  using T = row_value_t<F>;
  auto st = prepare(sql, params);
  if (!st) return st.error();
  std::vector<T> out;
  for (;;) {
    auto more = st->step();
    if (!more) return more.error();
    if (!*more) return out;
    auto v = row(*st);
    if (!v) return v.error();
    out.push_back(std::move(*v));
  }
}

}  // namespace pelk
