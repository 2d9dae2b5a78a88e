// The sessions of squad members, by member id, behind the table's own lock.
//
// Every access runs a function under the lock. The function must not block
// and must take no other lock of the hub: the sessions lock comes last in the
// order of hub/hub.h, and only the leaf locks of a Session's own handles (its
// line queue, its terminal's input queue) are taken under it. What the
// function returns is handed back by value, so it must not be a pointer or
// reference into the table; handles whose release does work (a line sender, a
// stop signal, a terminal) are moved out that way and let go after the lock.
#pragma once

#include <map>
#include <string>
#include <utility>

#include "base/mutex.h"
#include "hub/session.h"

namespace pelk {

class SessionTable {
 public:
  using Map = std::map<std::string, Session>;

  /// fn(Session*) under the lock; null when the member has no Session.
  template <class Fn>
  auto with(const std::string& member_id, Fn&& fn) {
    MutexLock g(mutex_);
    auto it = sessions_.find(member_id);
    return std::forward<Fn>(fn)(it == sessions_.end() ? nullptr : &it->second);
  }

  /// fn(Session&) under the lock; the member's Session is inserted fresh
  /// (Session::make) when it has none.
  template <class Fn>
  auto insert_session(const std::string& member_id, Fn&& fn) {
    MutexLock g(mutex_);
    return std::forward<Fn>(fn)(insert_locked(member_id));
  }

  /// fn(Map&) under the lock: every Session in one hold, nothing copied.
  template <class Fn>
  auto with_all(Fn&& fn) {
    MutexLock g(mutex_);
    return std::forward<Fn>(fn)(sessions_);
  }

  /// Takes the member's Session out of the table (the member is fired); it
  /// is let go after the lock.
  void erase(const std::string& member_id);

  /// Puts the member's Session at rest, inserting it when missing: idle at
  /// "rest" / "off watch", `since` cleared.
  void put_at_rest(const std::string& member_id);

  /// True when the member has a Session and `token` is its agent token
  /// (compared in constant time; an empty token never matches).
  bool token_matches(const std::string& member_id, const std::string& token);

 private:
  Session& insert_locked(const std::string& member_id) REQUIRES(mutex_);

  Mutex mutex_;
  Map sessions_ GUARDED_BY(mutex_);
};

}  // namespace pelk
