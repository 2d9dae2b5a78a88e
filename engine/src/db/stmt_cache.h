// Prepared statements kept for reuse on one connection, keyed by their SQL
// text. A statement is taken out while it runs and given back, reset, when
// its Stmt goes away, so two uses of one text at once each get their own.
#pragma once

#include <sqlite3.h>

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace pelk {

class StmtCache {
 public:
  /// At most this many idle statements are kept; more are finalised.
  static constexpr size_t kMaxIdle = 128;

  StmtCache() = default;
  StmtCache(const StmtCache&) = delete;
  StmtCache& operator=(const StmtCache&) = delete;
  /// Finalises every idle statement.
  ~StmtCache();

  /// An idle statement prepared from exactly `sql`, now taken out; null when none.
  sqlite3_stmt* take(std::string_view sql);
  /// Resets a statement and keeps it for the next take of its text (or
  /// finalises it when one of that text is already kept or the cache is full).
  void give_back(sqlite3_stmt* s);

 private:
  struct Hash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  std::unordered_map<std::string, sqlite3_stmt*, Hash, std::equal_to<>> idle_;
};

}  // namespace pelk
