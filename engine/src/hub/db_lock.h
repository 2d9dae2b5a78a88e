// Exclusive use of the hub's database (Hub::lock_db).
#pragma once

#include <mutex>

namespace pelk {

class Db;

/// Exclusive use of the Db; lets go when it goes out of scope. Not re-entrant.
class DbLock {
 public:
  DbLock(std::mutex& m, Db& db) : g_(m), db_(db) {}
  /// Lets go of the lock, then makes durable what was committed under it, so
  /// that a slow disk holds up only this writer.
  ~DbLock();
  Db* operator->() { return &db_; }
  Db& operator*() { return db_; }

 private:
  std::unique_lock<std::mutex> g_;
  Db& db_;
};

}  // namespace pelk
