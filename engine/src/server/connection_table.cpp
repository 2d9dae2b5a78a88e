/*
 * Tracks open connections in one map by id and keeps those that may be let go in two orders keyed
 * by a running "since" counter: unsigned ones, and signed-in idle ones. Each state change takes an
 * entry out of its order and puts it back under its key, so the smallest key is the one changed
 * longest ago. pick takes from the unsigned order first, marks the entry going and counts it in
 * going_.
 */
#include "server/connection_table.h"

#include <algorithm>
#include <utility>
#include <vector>

namespace pelk {

std::map<uint64_t, ConnectionTable::Id>* ConnectionTable::order_of(const Entry& e) {
  // A going entry, and a signed-in busy one, sit in no order, so pick never takes them.
  if (e.going) return nullptr;
  if (!e.signed_in) return &unsigned_;
  return e.idle ? &signed_idle_ : nullptr;
}

ConnectionTable::Id ConnectionTable::add(std::function<void(Id)> let_go) {
  MutexLock g(m_);
  Id id = next_id_++;
  Entry& e = entries_[id];
  e.let_go = std::move(let_go);
  e.since = next_since_++;
  // A new connection starts unsigned, so it always enters the unsigned order.
  unsigned_[e.since] = id;
  return id;
}

void ConnectionTable::remove(Id id) {
  MutexLock g(m_);
  auto it = entries_.find(id);
  if (it == entries_.end()) return;
  Entry& e = it->second;
  if (auto* order = order_of(e)) order->erase(e.since);
  // going_ counts only entries still present and marked going.
  if (e.going) --going_;
  entries_.erase(it);
}

void ConnectionTable::set_idle(Id id, bool idle) {
  MutexLock g(m_);
  auto it = entries_.find(id);
  if (it == entries_.end()) return;
  Entry& e = it->second;
  if (auto* order = order_of(e)) order->erase(e.since);
  e.idle = idle;
  e.since = next_since_++;
  if (auto* order = order_of(e)) (*order)[e.since] = id;
}

void ConnectionTable::set_signed_in(Id id) {
  MutexLock g(m_);
  auto it = entries_.find(id);
  if (it == entries_.end() || it->second.signed_in) return;
  Entry& e = it->second;
  if (auto* order = order_of(e)) order->erase(e.since);
  e.signed_in = true;
  // Called off: going_ drops, so make_room no longer counts it as on its way out.
  if (e.going) {
    e.going = false;
    --going_;
  }
  if (auto* order = order_of(e)) (*order)[e.since] = id;
}

bool ConnectionTable::still_to_go(Id id) const {
  MutexLock g(m_);
  auto it = entries_.find(id);
  return it != entries_.end() && it->second.going;
}

std::function<void(ConnectionTable::Id)> ConnectionTable::pick(Id& id) {
  std::map<uint64_t, Id>* order = !unsigned_.empty() ? &unsigned_ : !signed_idle_.empty() ? &signed_idle_ : nullptr;
  if (!order) return nullptr;
  id = order->begin()->second;
  order->erase(order->begin());
  Entry& e = entries_.at(id);
  e.going = true;
  ++going_;
  return e.let_go;
}

ConnectionTable::Room ConnectionTable::make_room(size_t cap) {
  std::vector<std::pair<Id, std::function<void(Id)>>> to_go;
  {
    MutexLock g(m_);
    if (entries_.size() < cap) return Room::kFree;
    // With cap 16 and 16 entries, over is 1 and with_spare 1 + 4 = 5: up to five are marked going,
    // though past over only while unsigned ones remain.
    size_t over = entries_.size() - cap + 1;
    // Room for the next few is made at once, from unsigned connections only,
    // so that a flood of them does not make every accept wait for a close.
    size_t with_spare = over + std::max<size_t>(1, cap / 4);
    // id is reset each pass; pick writes the chosen one into it.
    for (Id id = 0; going_ < with_spare; id = 0) {
      auto let_go = going_ < over || !unsigned_.empty() ? pick(id) : nullptr;
      if (!let_go) break;
      to_go.emplace_back(id, std::move(let_go));
    }
    // Nothing is going, so nothing could be picked: every connection is signed-in work.
    if (going_ == 0) return Room::kFull;
  }
  // The callbacks run after the lock is released.
  for (auto& [id, let_go] : to_go) let_go(id);
  return Room::kClosing;
}

bool ConnectionTable::let_go_one() {
  Id id = 0;
  std::function<void(Id)> let_go;
  {
    MutexLock g(m_);
    let_go = pick(id);
  }
  if (!let_go) return false;
  let_go(id);
  return true;
}

size_t ConnectionTable::size() const {
  MutexLock g(m_);
  return entries_.size();
}

size_t connection_cap(uint64_t open_files) {
  // 1,024 descriptors give a cap of 512; 20 give 16 and a million give 4,096.
  return static_cast<size_t>(std::clamp<uint64_t>(open_files / 2, 16, 4096));
}

}  // namespace pelk
