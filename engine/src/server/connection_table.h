// The web server's open connections, and which of them sit idle.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <unordered_map>

namespace pelk {

/// Counts the web server's connections. A connection is idle while it waits
/// for a request head; at the cap the one idle longest is let go so that a new
/// connection can be served. Thread-safe.
class ConnectionTable {
 public:
  using Id = uint64_t;

  /// Registers a connection, idle. `let_go` ends it; it is called at most once,
  /// on any thread, without the table's lock held.
  Id add(std::function<void()> let_go);
  /// Forgets a connection (one that was let go is already forgotten).
  void remove(Id id);
  /// Marks a connection idle (waiting for a request head) or busy.
  void set_idle(Id id, bool idle);
  /// True when one more connection fits under `cap`, after letting the
  /// longest-idle ones go when there are too many; false when the table is
  /// full of busy connections.
  bool make_room(size_t cap);
  /// Lets the longest-idle connection go; false when none is idle.
  bool let_go_longest_idle();
  /// The number of connections registered.
  size_t size() const;

 private:
  struct Entry {
    std::function<void()> let_go;
    uint64_t idle_since = 0;  // the idle order's key, 0 while busy
  };
  mutable std::mutex m_;
  Id next_id_ = 1;
  uint64_t next_idle_ = 1;
  std::unordered_map<Id, Entry> entries_;  // guarded by m_
  std::map<uint64_t, Id> idle_;            // guarded by m_; oldest first
};

/// The cap for an allowance of `open_files` descriptors: half of it, so that
/// agents, their pipes and the store always have descriptors left, between
/// 16 and 4,096.
size_t connection_cap(uint64_t open_files);

}  // namespace pelk
