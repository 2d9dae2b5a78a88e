// The agents' socket's open connections, in the order they came, and which of
// them are still reading their request line.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <set>
#include <unordered_map>
#include <utility>

#include "base/mutex.h"

namespace pelk {

/// The most connections the agents' socket holds at once.
constexpr size_t kMaxAgentConnections = 1024;

/// How long a connection reads before it may be let go for a newer one: an
/// agent writes its request as soon as it has connected, which on a busy
/// machine can be some milliseconds later.
constexpr int64_t kReadingGraceMs = 50;

/// The cap for an allowance of `open_files` descriptors: a quarter of it,
/// between 16 and kMaxAgentConnections. The web server takes up to half; the
/// rest stays for the store, the agents' pipes and the engine's own.
size_t agent_connection_cap(uint64_t open_files);

/// Counts the agents' connections. At the cap the one that has been reading
/// its request longest is let go, so that a new one can be served: an agent
/// writes its request at once. A connection counts as reading from its accept
/// when nothing had come on it by then, or once its own thread has found
/// only part of a line: until then it is new, and one whose request came
/// whole is never let go. Nor is a connection that has read its request (it
/// is being answered, or waits for the commander). Thread-safe.
class AgentConnections {
 public:
  using Id = uint64_t;
  /// Ends a connection that is let go: true when it ended then and there
  /// (its descriptor is free), false when its own thread ends it later.
  using LetGo = std::function<bool()>;

  /// Registers a new connection, reading from now on when `reading`.
  /// `let_go` ends it if it is still reading when it runs; it is called at
  /// most once, without the table's lock held, on the thread that called
  /// make_room or let_go_oldest_reader.
  Id add(LetGo let_go, bool reading = false);
  /// The connection waits for the rest of its request: it may be let go from now on.
  void reading(Id id);
  /// The connection has read its request line: it keeps its place from now on.
  void done_reading(Id id);
  /// Forgets a connection that has ended.
  void remove(Id id);
  /// True when one more connection fits under `cap`, once the connections
  /// reading longest have been let go; false when none of those there has
  /// been reading for kReadingGraceMs, or many that were let go have not
  /// ended yet.
  bool make_room(size_t cap);
  /// Lets the connection that has been reading longest go (one past its
  /// grace); true when that freed its descriptor at once.
  bool let_go_oldest_reader();

 private:
  struct Entry {
    LetGo let_go;
    bool letting_go = false;
    bool read = false;        // has read its request line
    int64_t reading_since = -1;  // steady ms; -1 while not among the readers
  };
  struct Picked {
    Id id = 0;
    LetGo let_go;  // empty when none was picked
  };
  // Starts the entry's reading spell now.
  void start_reading(Id id, Entry& e) REQUIRES(m_);
  // Marks the oldest reader past its grace as let go.
  Picked pick_oldest_reader() REQUIRES(m_);
  // Runs a picked let_go; forgets the connection when that ended it.
  bool let_go(Picked p) EXCLUDES(m_);
  mutable Mutex m_;
  Id next_id_ GUARDED_BY(m_) = 1;
  std::unordered_map<Id, Entry> entries_ GUARDED_BY(m_);
  // Reading and not let go, by when they began reading.
  std::set<std::pair<int64_t, Id>> readers_ GUARDED_BY(m_);
  size_t letting_go_ GUARDED_BY(m_) = 0;
};

}  // namespace pelk
