// The engine's one shared state, handed to every task by a shared_ptr.
//
// Each part of the state is reached only through its owner, which takes its
// own lock and says there what may run under it: the session table
// (hub/session_table.h), the needs (hub/needs.h), the roster and the detection
// report (hub/guarded.h), the run time (hub/run_time.h), and the database (lock_db).
//
// Lock order. This is the one place it is written, for every mutex of the
// engine. Each lock guards only its own part and is held for one step, never
// across a wait on the network, a child process or another task, except the
// start lock and the repository lock. Locks held together are always taken
// in this order, left first:
//   start  ->  db  ->  sessions  ->  queue   (the dispatcher's pick; a member's view sent as "crew")
//   start  ->  db  ->  roster                (the system prompt)
//   start  ->  sessions                      (is a process running)
//   start  ->  tree  ->  slot  ->  exclude   (a member's first start makes its worktree)
//   tree  ->  repo  ->  claims               (a fired member's worktree is removed)
//   tree  ->  repo                           (a done todo's work is committed and merged)
//   tree  ->  repo  ->  writers              (the engine's git holds a tree's writers still)
//   start  ->  writers  ->  child starts  ->  children   (a member that writes its tree starts)
//   needs  ->  answer                        (the member's bells are answered)
//   process  ->  agents                      (a reaped process leaves the registry)
//   process  ->  sweep  ->  child starts  ->  children   (a reaped agent's orphans are ended)
//   probe  ->  child starts  ->  children   (a version probe is started and noted)
// The locks, by where they live:
// - start (sessions/turn_start.cpp): one per member, held for the whole start
//   of that member's Claude Code process, which may wait on git and on the
//   spawn; taken with no hub lock held, and only another turn of the same
//   member waits for it. The table that hands them out has a lock of its
//   own, held only to find one; a member's entry goes when it is fired.
// - db (Hub::lock_db): a hold that committed lets go first and then syncs
//   the write-ahead log, so the disk holds up only that writer.
// - sessions (hub/session_table.h), needs (hub/needs.h),
//   roster and detect (hub/guarded.h), the run time's executor and
//   dispatcher (hub/run_time.h), the agents' socket address (Hub).
// - repo (workspaces/repo_lock.cpp): one recursive mutex per repository, in
//   a process-wide table behind a lock of its own; held across a merge's git
//   runs and a worktree's removal, never while a worktree is made. It is
//   taken with no hub lock held; a stop gives up the wait. Its entries stay,
//   one per repository.
// - tree (workspaces/repo_lock.cpp): one per member's worktree folder, in a
//   table like repo's; held while that tree is made or removed, while a job's
//   sync from the main checkout runs there, and over a close's commit and merge.
// - slot (workspaces/repo_lock.cpp): the places for making worktrees, half
//   the cores (at least 2), with the lock that counts them; exclude (workspaces/worktree.cpp):
//   held while a repository's exclude file is read and written.
// - claims (workspaces/worktree_state.cpp): the removed trees being deleted.
// - writers (workspaces/tree_writers.cpp): the sandboxed processes that can
//   write each tree and the holds on them; held while a hold stops or lets
//   go of them (it reads /proc and waits on no other task) and across such a
//   process's spawn, which waits, with that lock let go, while a hold covers
//   its tree.
// - the detection runners (hub/run_detection.cpp) and each runner's own lock
//   (detect/serial_runner.h); the version probes (detect/version_probe.cpp).
// - process (base/agent_process.h): one per agent process, held while it is
//   reaped; agents (base/agent_process.cpp): the registry of agents not yet
//   reaped, which kill_all_agents reads.
// - sweep (base/orphans.cpp): one orphan sweep at a time, held across its
//   kills and reaps. child starts (base/process.cpp): held by the one thread
//   that starts children across each start and its note, and by the sweep
//   while it tells orphans from the engine's own children; children: the
//   set of children started and not yet reaped, held across each reap and
//   its erase. The starter's hand-over lock (base/process.cpp) is a leaf.
// - queue: a line queue (base/line_queue.h) or a terminal's input
//   (base/pty.h); answer: a one-shot reply (base/oneshot.h); the event
//   broadcast (hub/broadcast.h); the doors' connection tables
//   (server/connection_table.h, server/agent_connections.h); the serve
//   loop's stop (main/serve_engine.cpp); the test step hook (hub/step_hook.h);
//   a dispatch run's left-out members (commands/dispatch.cpp).
// No other hub lock is taken while the sessions lock is held, and nothing under
// it blocks: input for a terminal member only joins that terminal's queue
// (its own leaf lock), which the terminal's pump writes out. The needs, roster,
// detection, run time, dispatcher, claims, runner, agents, children, queue,
// answer, broadcast, connection table, hook and left-out locks are leaves. So is the lock of
// the pool for blocking work (hub/blocking_pool.h): it is held only to hand a
// job over, may be taken under any other lock, and a job runs with none held. emit() takes
// only the broadcast's lock and may be called while holding any hub lock. A
// whole list ("tasks", "log", "islands", "needs") or a view ("crew",
// "settings") is read and sent in one hold of its lock, so an older one never
// follows a newer one; emit_tasks(), emit_log() and emit_islands() take the
// database lock themselves.
// Where a lock's duty fits Clang's thread-safety attributes
// (base/thread_annotations.h) it is written with them and checked by the
// test engine_thread_safety; the db lock is handed out by value (DbLock),
// which the analysis cannot follow, so its duties stay in words.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/json_fwd.h"
#include "base/mutex.h"
#include "base/result.h"
#include "hub/db_lock.h"
#include "hub/events.h"
#include "hub/hub_ptr.h"

namespace pelk {

// The owners, each declared in its own header (named above; the Db in
// db/db.h, the event broadcast in hub/broadcast.h, a Role in roster/roster.h),
// which a file that uses one includes.
class Broadcast;
class Db;
class NeedList;
class SessionTable;
struct Role;
struct RunTime;
template <class T>
class Guarded;

class Hub : public std::enable_shared_from_this<Hub> {
  // What the references below reach, made with the hub; declared first, so
  // each is made before its reference is bound.
  std::unique_ptr<SessionTable> sessions_;
  std::unique_ptr<NeedList> needs_;
  std::unique_ptr<Guarded<Json>> detect_;
  std::unique_ptr<Guarded<std::vector<Role>>> roster_;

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
  DbLock lock_db();

  /// Sends one event {"data": data, "type": kind} to every subscriber. Never fails.
  void emit(EventKind kind, Json data);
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
  SessionTable& sessions;

  // Open needs, oldest first.
  NeedList& needs;
  std::atomic<uint64_t> next_need_id{1};

  // The last detection report (null until a run finishes).
  Guarded<Json>& detect;

  // The roles that can be hired.
  Guarded<std::vector<Role>>& roster;

  // The asynchronous run time (hub/run_time.h): its executor and what a
  // dispatch request runs on it.
  const std::shared_ptr<RunTime> run_time;

  explicit Hub(Db db);
  ~Hub();

 private:
  std::mutex db_mutex_;
  std::unique_ptr<Db> db_;       // guarded by db_mutex_
  size_t tasks_event_size_ = 0;  // guarded by db_mutex_: the last "tasks" event's length
  std::atomic<size_t> state_size_{0};  // the last "state" text's length
  mutable Mutex sock_mutex_;
  std::string agent_sock_ GUARDED_BY(sock_mutex_);
};

}  // namespace pelk
