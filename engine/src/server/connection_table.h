// The web server's open connections, and which of them may be let go.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <unordered_map>

#include "base/mutex.h"

namespace pelk {

/// Counts the web server's connections, each one from its accept until its
/// socket is closed, and chooses which to let go when there are too many.
///
/// A connection is signed in once it has presented the engine token. Unsigned
/// connections are let go first, the one whose state changed longest ago
/// first (so the newest connection, which has had no time to send its
/// request, goes last); then signed-in connections that are idle. A signed-in
/// connection at work (a command, an event stream) is never let go.
/// Thread-safe.
class ConnectionTable {
 public:
  using Id = uint64_t;

  /// What `make_room` found.
  enum class Room {
    kFree,     // one more connection fits
    kClosing,  // connections are being let go: look again in a moment
    kFull,     // every connection is signed-in work: none can be let go
  };

  /// Registers a connection, unsigned and idle. `let_go` ends it: it closes
  /// the socket on the connection's own strand when `still_to_go` holds
  /// there. It is called on any thread, without the table's lock held, once
  /// each time the connection is chosen to go.
  Id add(std::function<void(Id)> let_go);
  /// Forgets a connection. Called once its socket is closed.
  void remove(Id id);
  /// Marks a connection idle (waiting for a request head) or busy.
  void set_idle(Id id, bool idle);
  /// Marks a connection signed in. A let-go still on its way is called off.
  void set_signed_in(Id id);
  /// True while the connection is to be let go (the close may go ahead).
  bool still_to_go(Id id) const;
  /// Makes room for one more connection under `cap`: lets go as many as are
  /// over it, counting those already on their way out, and cap/4 more of the
  /// unsigned ones, so that the next new connections need not wait.
  Room make_room(size_t cap);
  /// Lets one connection go, in the order above; false when none may go.
  bool let_go_one();
  /// The number of connections whose sockets are open.
  size_t size() const;

 private:
  struct Entry {
    std::function<void(Id)> let_go;
    uint64_t since = 0;  // when the state last changed: the let-go order's key
    bool idle = true;
    bool signed_in = false;
    bool going = false;  // let go; its close is on its way
  };
  // The order the entry's state puts it in, if any.
  std::map<uint64_t, Id>* order_of(const Entry& e) REQUIRES(m_);
  // Picks the next connection to go and marks it going.
  std::function<void(Id)> pick(Id& id) REQUIRES(m_);

  mutable Mutex m_;
  Id next_id_ GUARDED_BY(m_) = 1;
  uint64_t next_since_ GUARDED_BY(m_) = 1;
  size_t going_ GUARDED_BY(m_) = 0;
  std::unordered_map<Id, Entry> entries_ GUARDED_BY(m_);
  std::map<uint64_t, Id> unsigned_ GUARDED_BY(m_);     // oldest first
  std::map<uint64_t, Id> signed_idle_ GUARDED_BY(m_);  // oldest first
};

/// The cap for an allowance of `open_files` descriptors: half of it, so that
/// agents, their pipes and the store always have descriptors left, between
/// 16 and 4,096.
size_t connection_cap(uint64_t open_files);

}  // namespace pelk
