#include "db/stmt_cache.h"

namespace pelk {

StmtCache::~StmtCache() {
  for (auto& [sql, s] : idle_) sqlite3_finalize(s);
}

sqlite3_stmt* StmtCache::take(std::string_view sql) {
  auto it = idle_.find(sql);
  if (it == idle_.end()) return nullptr;
  sqlite3_stmt* s = it->second;
  idle_.erase(it);
  return s;
}

void StmtCache::give_back(sqlite3_stmt* s) {
  // The step's outcome was read already; reset only makes it ready again.
  sqlite3_reset(s);
  sqlite3_clear_bindings(s);
  const char* sql = sqlite3_sql(s);
  if (!sql || idle_.size() >= kMaxIdle || !idle_.try_emplace(sql, s).second) sqlite3_finalize(s);
}

}  // namespace pelk
