// The agents' socket's open connections, in the order they came, and which of
// them are still reading their request line.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <set>
#include <unordered_map>

#include "base/mutex.h"

namespace pelk {

/// The most connections the agents' socket holds at once.
constexpr size_t kMaxAgentConnections = 1024;

/// The cap for an allowance of `open_files` descriptors: a quarter of it,
/// between 16 and kMaxAgentConnections. The web server takes up to half; the
/// rest stays for the store, the agents' pipes and the engine's own.
size_t agent_connection_cap(uint64_t open_files);

/// Counts the agents' connections. At the cap the one that has been reading
/// its request longest is let go, so that a new one can be served: an agent
/// writes its request at once. A connection counts as reading once its own
/// thread has found nothing waiting on it, or only part of a line: until
/// then it is new, and one whose request came whole is never let go. Nor is a
/// connection that has read its request (it is being answered, or waits for
/// the commander). Thread-safe.
class AgentConnections {
 public:
  using Id = uint64_t;

  /// Registers a new connection. `let_go` ends it if it is still reading
  /// when it runs; it is called at most once, on any thread, without the
  /// table's lock held.
  Id add(std::function<void()> let_go);
  /// The connection waits for the rest of its request: it may be let go from now on.
  void reading(Id id);
  /// The connection has read its request line: it keeps its place from now on.
  void done_reading(Id id);
  /// Forgets a connection that has ended.
  void remove(Id id);
  /// True when one more connection fits under `cap`, once the connections
  /// reading longest have been let go; false when none of those there is
  /// reading, or many that were let go have not ended yet.
  bool make_room(size_t cap);
  /// Lets the connection that has been reading longest go; false when none is reading.
  bool let_go_oldest_reader();

 private:
  struct Entry {
    std::function<void()> let_go;
    bool letting_go = false;
    bool read = false;  // has read its request line
  };
  // Marks the oldest reader as let go; its let_go, or none.
  std::function<void()> pick_oldest_reader() REQUIRES(m_);
  mutable Mutex m_;
  Id next_id_ GUARDED_BY(m_) = 1;
  std::unordered_map<Id, Entry> entries_ GUARDED_BY(m_);
  std::set<Id> readers_ GUARDED_BY(m_);  // reading and not let go, oldest first
  size_t letting_go_ GUARDED_BY(m_) = 0;
};

}  // namespace pelk
