// The event broadcast: a bounded ring of event texts that every subscriber
// reads in one common order. A subscriber that falls more than `capacity`
// events (or more than `max_bytes` of text) behind is told it lagged and
// skips to the oldest event still held. Events every subscriber has read are
// let go at the next send (or when a subscriber leaves), so clients that keep
// up leave little behind.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "base/mutex.h"

namespace pelk {

class Broadcast;

/// One subscriber's cursor into the broadcast.
class Subscription {
 public:
  struct Lagged {
    uint64_t missed;
  };
  struct Empty {};
  using Item = std::variant<std::shared_ptr<const std::string>, Lagged, Empty>;

  /// The next event text, Lagged when events were lost, or Empty.
  Item try_next();
  /// Keeps `wake` as this subscriber's waker for every later arm(). One
  /// waker at a time. Senders may hold hub locks, so `wake` must neither
  /// block nor take one.
  void keep_waker(std::function<void()> wake);
  /// Calls the kept waker (from the sender's thread) the next time an event
  /// is sent; at once when events are already waiting. The waker is not
  /// copied again.
  void arm();
  ~Subscription();

 private:
  friend class Broadcast;
  Subscription(std::shared_ptr<Broadcast> b, uint64_t next) : b_(std::move(b)), next_(next) {}
  std::shared_ptr<Broadcast> b_;
  uint64_t next_;
  // Both guarded by the broadcast's mutex; the waker is shared so that a
  // send can call it after letting go of the mutex.
  std::shared_ptr<const std::function<void()>> waker_;
  bool armed_ = false;
};

/// The sending side. Create with make_broadcast.
class Broadcast : public std::enable_shared_from_this<Broadcast> {
 public:
  explicit Broadcast(size_t capacity, size_t max_bytes = kMaxBytes) : capacity_(capacity), max_bytes_(max_bytes) {}
  /// The default bound on the text held for lagging subscribers.
  static constexpr size_t kMaxBytes = size_t{64} << 20;
  /// Sends one text to every subscriber; never blocks. With no subscriber it is dropped.
  void send(std::string text);
  /// A new subscriber that receives every event sent from now on.
  std::unique_ptr<Subscription> subscribe();
  /// Events held for subscribers that have not read them yet, and their bytes.
  std::pair<size_t, size_t> held() const;

 private:
  friend class Subscription;
  // Drops the oldest events while over either bound.
  void drop_over_bounds() REQUIRES(m_);
  // Drops the events every subscriber has read.
  void drop_read() REQUIRES(m_);

  mutable Mutex m_;
  size_t capacity_;
  size_t max_bytes_;
  size_t bytes_ GUARDED_BY(m_) = 0;  // text held in ring_
  std::deque<std::shared_ptr<const std::string>> ring_ GUARDED_BY(m_);
  uint64_t first_seq_ GUARDED_BY(m_) = 0;  // sequence number of ring_.front()
  uint64_t next_seq_ GUARDED_BY(m_) = 0;   // sequence number of the next send
  std::vector<Subscription*> subs_ GUARDED_BY(m_);
  size_t armed_ GUARDED_BY(m_) = 0;  // subscribers in subs_ waiting for their next event
};

/// A broadcast of the given capacity, shared by its senders.
std::shared_ptr<Broadcast> make_broadcast(size_t capacity, size_t max_bytes = Broadcast::kMaxBytes);

}  // namespace pelk
