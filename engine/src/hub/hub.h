// The engine's one shared state, handed to every task by a shared_ptr.
//
// Lock order. Each lock guards only its own field and is held for one step,
// never across a wait on the network, a child process or another task.
// Two locks are ever held together, always the database lock first:
//   db  ->  sessions   (the dispatcher's pick; a member's view sent as "crew")
//   db  ->  roster     (the system prompt)
// No other hub lock is taken while the sessions lock is held, and nothing under
// it blocks: input for a terminal member only joins that terminal's queue
// (its own leaf lock), which the terminal's pump writes out. emit() takes no
// lock of the hub and may be called while holding any of them. A whole list
// ("tasks", "log", "islands", "needs") or a view ("crew", "settings") is read
// and sent in one hold of its lock, so an older one never follows a newer one;
// emit_tasks(), emit_log() and emit_islands() take the database lock themselves.
#pragma once

#include <atomic>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "base/json.h"
#include "base/oneshot.h"
#include "base/result.h"
#include "db/db.h"
#include "hub/broadcast.h"
#include "hub/hub_ptr.h"
#include "lanes/grant.h"
#include "roster/roster.h"
#include "sessions/session.h"

namespace pelk {

/// An open question of a squad member waiting for the commander.
struct Need {
  uint64_t id = 0;
  std::string crew_id;
  std::string kind;  // "bell" or "breaker"
  std::string title;
  std::string detail;
  std::optional<Grant> grant;                  // offered for "always" (bells only)
  std::shared_ptr<OneShot<std::string>> answer;  // bells only
};

/// Exclusive use of the Db; lets go when it goes out of scope. Not re-entrant.
class DbLock {
 public:
  DbLock(std::mutex& m, Db& db) : g_(m), db_(db) {}
  Db* operator->() { return &db_; }
  Db& operator*() { return db_; }

 private:
  std::unique_lock<std::mutex> g_;
  Db& db_;
};

class Hub : public std::enable_shared_from_this<Hub> {
 public:
  /// Opens the store in `data_dir` (which must exist), writes missing default
  /// settings, puts interrupted todos back to 'wait' and builds the hub.
  static Result<std::shared_ptr<Hub>> open(const std::filesystem::path& data_dir,
                                           const std::filesystem::path& program);

  // Fixed at open; safe to read without a lock.
  std::filesystem::path data_dir;   // canonical
  std::filesystem::path program;    // the engine's own program file
  std::shared_ptr<Broadcast> events;

  /// Exclusive use of the database until the returned lock goes away.
  DbLock lock_db() { return DbLock(db_mutex_, db_); }

  /// Sends one event {"data": data, "type": kind} to every subscriber. Never fails.
  void emit(const std::string& kind, Json data);
  /// Emits "toast" with {"icon", "text"}.
  void toast(const std::string& text, const std::string& icon);
  /// Emits "tasks" with the whole todo list. REQUIRES: db lock NOT held.
  void emit_tasks();
  /// Emits "log" with the whole mission log. REQUIRES: db lock NOT held.
  void emit_log();
  /// Emits "islands" with every mission; a store error is returned. REQUIRES: db lock NOT held.
  Status emit_islands();

  /// Replaces the roster with the roles of the web interface folder's packs
  /// (the built-in roster when none yields a role). Sends no event.
  void set_roster(const std::filesystem::path& ui_dir);

  /// The agents' socket address ("tcp:<ip>:<port>"); empty until bound.
  std::string agent_sock() const;
  /// Sets the agents' socket address once; later calls are ignored.
  void set_agent_sock(const std::string& addr);

  /// The last "state" text's length, so the next is built in one buffer.
  size_t state_size() const { return state_size_; }
  void set_state_size(size_t n) { state_size_ = n; }

  // Sessions of squad members, by member id.
  std::mutex sessions_mutex;
  std::map<std::string, Session> sessions;  // GUARDED_BY(sessions_mutex)

  // Open needs, oldest first.
  std::mutex needs_mutex;
  std::vector<Need> needs;  // GUARDED_BY(needs_mutex)
  std::atomic<uint64_t> next_need_id{1};

  // The last detection report (null until a run finishes).
  std::mutex detect_mutex;
  Json detect;  // GUARDED_BY(detect_mutex)

  // The roles that can be hired.
  std::mutex roster_mutex;
  std::vector<Role> roster;  // GUARDED_BY(roster_mutex)

  // The asynchronous run time for delayed work (hub/run_later.h); none
  // until the serve code sets it.
  std::mutex run_time_mutex;
  std::optional<boost::asio::any_io_executor> run_time;  // GUARDED_BY(run_time_mutex)
  // What request_dispatch runs there (hub/dispatcher.h); none until the serve
  // code sets it.
  std::function<void(Hub&)> dispatcher;  // GUARDED_BY(run_time_mutex)

  explicit Hub(Db db) : db_(std::move(db)) {}

 private:
  std::mutex db_mutex_;
  Db db_;  // GUARDED_BY(db_mutex_)
  size_t tasks_event_size_ = 0;  // GUARDED_BY(db_mutex_): the last "tasks" event's length
  std::atomic<size_t> state_size_{0};  // the last "state" text's length
  mutable std::mutex sock_mutex_;
  std::string agent_sock_;
};

}  // namespace pelk
