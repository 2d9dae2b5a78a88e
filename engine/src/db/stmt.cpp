// Prepared statements: binding by position, stepping and typed column reads.
#include <string>

#include "db/db.h"

namespace pelk {

namespace {

// Names a column's storage class for type_error messages; any code other than the four listed,
// SQLITE_NULL included, reads as "null".
const char* storage_name(int type) {
  switch (type) {
    case SQLITE_INTEGER: return "an integer";
    case SQLITE_FLOAT: return "a float";
    case SQLITE_TEXT: return "text";
    case SQLITE_BLOB: return "a blob";
    default: return "null";
  }
}

}  // namespace

// A statement with a home goes back to it through give_back rather than being finalized; a null
// handle does nothing.
Stmt::~Stmt() {
  if (!s_) return;
  if (home_) {
    home_->give_back(s_);
  } else {
    sqlite3_finalize(s_);
  }
}

// Binds by position: params[0] goes to SQL parameter 1, since SQLite counts from 1. The count must
// match exactly, so a statement with 3 placeholders given 2 values fails before anything is bound.
// Text is bound with SQLITE_TRANSIENT, so SQLite takes its own copy and the string need not
// outlive the call.
Status Stmt::bind(const std::vector<SqlValue>& params) {
  int want = sqlite3_bind_parameter_count(s_);
  if (want != static_cast<int>(params.size())) {
    return Error("wrong number of parameters: the statement takes " + std::to_string(want) + ", got " +
                 std::to_string(params.size()));
  }
  for (int i = 0; i < want; ++i) {
    const SqlValue& v = params[i];
    int rc = SQLITE_OK;
    switch (v.kind) {
      case SqlValue::Kind::Null: rc = sqlite3_bind_null(s_, i + 1); break;
      case SqlValue::Kind::Int: rc = sqlite3_bind_int64(s_, i + 1, v.i); break;
      case SqlValue::Kind::Real: rc = sqlite3_bind_double(s_, i + 1, v.r); break;
      case SqlValue::Kind::Text:
        rc = sqlite3_bind_text64(s_, i + 1, v.s.data(), v.s.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
        break;
    }
    if (rc != SQLITE_OK) return Error(sqlite3_errmsg(db_));
  }
  return {};
}

// true means a row is ready to read, false that the statement has finished. A commit-hook
// constraint failure becomes kDatabaseRemoved instead of SQLite's message.
Result<bool> Stmt::step() {
  int rc = sqlite3_step(s_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  if (rc == SQLITE_CONSTRAINT_COMMITHOOK) return Error(kDatabaseRemoved);
  return Error(sqlite3_errmsg(db_));
}

// Steps to the end, discarding any rows; the first failing step's error is returned.
Status Stmt::run() {
  for (;;) {
    auto more = step();
    if (!more) return more.error();
    if (!*more) return {};
  }
}

int Stmt::column_type(int col) const { return sqlite3_column_type(s_, col); }

Error Stmt::type_error(int col, const char* wanted) const {
  const char* name = sqlite3_column_name(s_, col);
  return Error("column " + std::to_string(col) + " (" + (name ? name : "?") + ") holds " +
               storage_name(column_type(col)) + ", not " + wanted);
}

// Strict: an integer or null in the column is a type error, not a conversion. The length comes
// from column_bytes, so embedded NUL bytes are kept.
Result<std::string> Stmt::text(int col) const {
  if (column_type(col) != SQLITE_TEXT) return type_error(col, "text");
  auto p = reinterpret_cast<const char*>(sqlite3_column_text(s_, col));
  return std::string(p ? p : "", sqlite3_column_bytes(s_, col));
}

// The view points into SQLite's buffer and is valid only until this statement is next stepped,
// reset or finalized.
Result<std::string_view> Stmt::text_view(int col) const {
  if (column_type(col) != SQLITE_TEXT) return type_error(col, "text");
  auto p = reinterpret_cast<const char*>(sqlite3_column_text(s_, col));
  return std::string_view(p ? p : "", sqlite3_column_bytes(s_, col));
}

// Only SQL NULL gives none; any other non-text type is still an error.
Result<std::optional<std::string_view>> Stmt::opt_text_view(int col) const {
  if (column_type(col) == SQLITE_NULL) return std::optional<std::string_view>();
  auto t = text_view(col);
  if (!t) return t.error();
  return std::optional<std::string_view>(*t);
}

Result<std::optional<std::string>> Stmt::opt_text(int col) const {
  if (column_type(col) == SQLITE_NULL) return std::optional<std::string>();
  auto t = text(col);
  if (!t) return t.error();
  return std::optional<std::string>(std::move(*t));
}

Result<int64_t> Stmt::integer(int col) const {
  if (column_type(col) != SQLITE_INTEGER) return type_error(col, "an integer");
  return static_cast<int64_t>(sqlite3_column_int64(s_, col));
}

Result<std::optional<int64_t>> Stmt::opt_integer(int col) const {
  if (column_type(col) == SQLITE_NULL) return std::optional<int64_t>();
  auto v = integer(col);
  if (!v) return v.error();
  return std::optional<int64_t>(*v);
}

// Integer storage is accepted too and converted, so a column holding 3 reads as 3.0.
Result<double> Stmt::real(int col) const {
  int t = column_type(col);
  if (t != SQLITE_FLOAT && t != SQLITE_INTEGER) return type_error(col, "a number");
  return sqlite3_column_double(s_, col);
}

}  // namespace pelk
