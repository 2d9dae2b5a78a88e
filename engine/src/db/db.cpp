// Opening the store: the connection, its pragmas, the schema and the upgrade
// of files written by earlier versions.
#include "db/db.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>

#include "base/text.h"

namespace pelk {

namespace {

// Run in order on every open; the first error ends the open.
const char* const kSchema[] = {
    "PRAGMA journal_mode=WAL",
    "PRAGMA foreign_keys=ON",
    "CREATE TABLE IF NOT EXISTS settings(key TEXT PRIMARY KEY, value TEXT NOT NULL)",
    "CREATE TABLE IF NOT EXISTS islands(id TEXT PRIMARY KEY, name TEXT NOT NULL, path TEXT NOT NULL,"
    " created INTEGER NOT NULL)",
    "CREATE TABLE IF NOT EXISTS crew(id TEXT PRIMARY KEY, name TEXT NOT NULL, engine TEXT NOT NULL,"
    " role TEXT NOT NULL, island_id TEXT NOT NULL, lane TEXT NOT NULL, face TEXT NOT NULL,"
    " task TEXT NOT NULL DEFAULT '', session_id TEXT, cost REAL NOT NULL DEFAULT 0,"
    " ctx REAL NOT NULL DEFAULT 0, temp INTEGER NOT NULL DEFAULT 0, created INTEGER NOT NULL)",
    "CREATE TABLE IF NOT EXISTS messages(id INTEGER PRIMARY KEY AUTOINCREMENT, crew_id TEXT NOT NULL,"
    " ts INTEGER NOT NULL, body TEXT NOT NULL)",
    "CREATE INDEX IF NOT EXISTS messages_crew ON messages(crew_id, id)",
    "CREATE TABLE IF NOT EXISTS tasks(id INTEGER PRIMARY KEY AUTOINCREMENT, title TEXT NOT NULL,"
    " col TEXT NOT NULL, island_id TEXT, crew_id TEXT, proof TEXT, created INTEGER NOT NULL)",
    "CREATE TABLE IF NOT EXISTS log(id INTEGER PRIMARY KEY AUTOINCREMENT, kind TEXT NOT NULL,"
    " title TEXT NOT NULL, detail TEXT NOT NULL DEFAULT '', island_id TEXT,"
    " strikes INTEGER NOT NULL DEFAULT 0, created INTEGER NOT NULL)",
    "CREATE TABLE IF NOT EXISTS grants(crew_id TEXT NOT NULL, grant_json TEXT NOT NULL,"
    " UNIQUE(crew_id, grant_json))",
    "CREATE TABLE IF NOT EXISTS spend(day TEXT NOT NULL, crew_id TEXT NOT NULL,"
    " usd REAL NOT NULL DEFAULT 0, PRIMARY KEY(day, crew_id))",
};

// The todo columns that later versions added, in the order they were added.
const char* const kTaskUpgrades[] = {
    "note TEXT NOT NULL DEFAULT ''",
    "pri INTEGER NOT NULL DEFAULT 0",
    "after_id INTEGER",
    "ask TEXT",
    "answer TEXT",
    "started INTEGER",
    "finished INTEGER",
    "by_name TEXT",
    "want TEXT",
    // A close whose merge (1) or report to the squad leader (2) is still owed,
    // and the merge's outcome for that report.
    "close_owed INTEGER",
    "merge_note TEXT",
};

}  // namespace

struct Db::Files {
  // The database file, to see whether it is still linked into its folder.
  int file_fd = -1;
  // The write-ahead log, synced by sync_log; -1 when commits sync themselves.
  int log_fd = -1;
  // Set by every commit, cleared by take_commits. Under the db lock.
  bool committed = false;
};

Db::Db(sqlite3* c)
    : c_(c), cache_(std::make_unique<StmtCache>()), board_(std::make_unique<BoardText>()), files_(new Files) {}

void Db::FilesDeleter::operator()(Files* f) const {
  if (f->log_fd >= 0) ::close(f->log_fd);
  if (f->file_fd >= 0) ::close(f->file_fd);
  delete f;
}

namespace {

// The commit hook: notes the commit, and turns it into a rollback
// (SQLITE_CONSTRAINT_COMMITHOOK) once the database file has no link left.
// One fstat per commit; reads never commit and never pay for it.
int on_commit(void* arg) {
  auto* files = static_cast<Db::Files*>(arg);
  files->committed = true;
  struct stat st;
  return files->file_fd >= 0 && ::fstat(files->file_fd, &st) == 0 && st.st_nlink == 0;
}

// Opens the write-ahead log (which the schema's first reads made) for
// sync_log, after syncing the folder that holds its name. -1 when it can't.
int open_log(const std::string& db_path) {
  int fd = ::open((db_path + "-wal").c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  std::string folder = std::filesystem::path(db_path).parent_path().string();
  int dir = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  bool synced = dir >= 0 && ::fsync(dir) == 0 && ::fdatasync(fd) == 0;
  if (dir >= 0) ::close(dir);
  if (!synced) {
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

Result<Db> Db::open(const std::filesystem::path& file) {
  const std::string& path = file.native();
  if (path.find('\0') != std::string::npos) return Error("the database path holds a NUL character");
  if (!valid_utf8(path)) return Error("the database path is not valid Unicode");

  sqlite3* c = nullptr;
  int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;
  int rc = sqlite3_open_v2(path.c_str(), &c, flags, nullptr);
  if (rc != SQLITE_OK) {
    std::string msg = c ? sqlite3_errmsg(c) : sqlite3_errstr(rc);
    sqlite3_close_v2(c);
    return Error(msg + ": " + path);
  }
  Db db(c);
  sqlite3_extended_result_codes(c, 1);
  sqlite3_busy_timeout(c, 5000);
  // A file deleted under the running engine keeps serving reads, but no write
  // is acknowledged that the next start would not find.
  db.files_->file_fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  sqlite3_commit_hook(c, on_commit, db.files_.get());

  for (const char* sql : kSchema) {
    if (auto s = db.exec(sql); !s) {
      // The library opens the file lazily: a file it cannot open, read or
      // write fails here, and the message names it.
      int code = sqlite3_errcode(c) & 0xff;
      if (code == SQLITE_CANTOPEN || code == SQLITE_PERM || code == SQLITE_READONLY || code == SQLITE_IOERR)
        return Error(s.error().text + ": " + path);
      return s.error();
    }
  }
  // A file that already has a column refuses to add it again; that is the
  // only refusal an up-to-date file gives, so anything else is a real fault.
  for (const char* col : kTaskUpgrades) {
    auto s = db.exec(std::string("ALTER TABLE tasks ADD COLUMN ") + col);
    if (!s && !s.error().text.starts_with("duplicate column name")) return s.error();
  }
  if (auto s = db.board_->attach(db, c); !s) return s.error();
  // Commits are written without syncing and synced after the lock is let go
  // (sync_log); where the log can't be held open, each commit syncs itself.
  db.files_->log_fd = open_log(path);
  if (db.files_->log_fd >= 0) {
    if (auto s = db.exec("PRAGMA synchronous=NORMAL"); !s) return s.error();
  }
  return db;
}

bool Db::take_commits() {
  bool c = files_->committed;
  files_->committed = false;
  return c;
}

void Db::sync_log() const {
  if (files_ && files_->log_fd >= 0) ::fdatasync(files_->log_fd);
}

Db& Db::operator=(Db&& o) noexcept {
  if (this != &o) {
    cache_.reset();
    if (c_) sqlite3_close_v2(c_);
    files_.reset();
    c_ = o.c_;
    cache_ = std::move(o.cache_);
    board_ = std::move(o.board_);
    files_ = std::move(o.files_);
    o.c_ = nullptr;
  }
  return *this;
}

Db::~Db() {
  cache_.reset();
  if (c_) sqlite3_close_v2(c_);
  // Closed after the connection: closing a descriptor of the file drops the
  // process's locks on it, which the connection no longer needs by then.
  files_.reset();
}

Result<Stmt> Db::prepare(std::string_view sql) {
  if (sqlite3_stmt* kept = cache_->take(sql)) return Stmt(c_, kept, cache_.get());
  sqlite3_stmt* s = nullptr;
  // Prepared to be kept: SQLite plans it for many runs.
  int rc = sqlite3_prepare_v3(c_, sql.data(), static_cast<int>(sql.size()), SQLITE_PREPARE_PERSISTENT, &s, nullptr);
  if (rc != SQLITE_OK) return Error(sqlite3_errmsg(c_));
  if (!s) return Error("empty statement");
  return Stmt(c_, s, cache_.get());
}

Result<Stmt> Db::prepare(std::string_view sql, const std::vector<SqlValue>& params) {
  auto st = prepare(sql);
  if (!st) return st;
  if (auto b = st->bind(params); !b) return b.error();
  return st;
}

Status Db::exec(std::string_view sql, const std::vector<SqlValue>& params) {
  auto st = prepare(sql, params);
  if (!st) return st.error();
  return st->run();
}

int64_t Db::changes() const { return sqlite3_changes64(c_); }

int64_t Db::last_insert_rowid() const { return sqlite3_last_insert_rowid(c_); }

ReadTransaction::ReadTransaction(Db& db) : db_(db), open_(false) {
  // Inside a transaction already, BEGIN is refused and the reads join it.
  open_ = static_cast<bool>(db_.exec("BEGIN"));
}

ReadTransaction::~ReadTransaction() {
  if (open_) (void)db_.exec("COMMIT");
}


}  // namespace pelk
