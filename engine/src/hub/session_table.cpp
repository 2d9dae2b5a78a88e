/*
 * The table's non-template members; each takes the mutex itself except insert_locked, which its
 * callers run under it.
 */
#include "hub/session_table.h"

#include <optional>

#include "base/random.h"

namespace pelk {

Session& SessionTable::insert_locked(const std::string& member_id) {
  auto it = sessions_.find(member_id);
  if (it == sessions_.end()) it = sessions_.emplace(member_id, Session::make()).first;
  return it->second;
}

void SessionTable::erase(const std::string& member_id) {
  std::optional<Session> gone;
  {
    MutexLock g(mutex_);
    auto it = sessions_.find(member_id);
    if (it == sessions_.end()) return;
    // The moved Session lives in a local declared outside the lock's scope, so its handles are
    // destroyed only after the mutex is released.
    gone.emplace(std::move(it->second));
    sessions_.erase(it);
  }
}

void SessionTable::put_at_rest(const std::string& member_id) {
  MutexLock g(mutex_);
  Session& s = insert_locked(member_id);
  s.since.reset();
  s.put_at_rest();
}

bool SessionTable::token_matches(const std::string& member_id, const std::string& token) {
  if (token.empty()) return false;
  MutexLock g(mutex_);
  auto it = sessions_.find(member_id);
  return it != sessions_.end() && constant_time_equal(it->second.token, token);
}

}  // namespace pelk
