#include "server/connection_table.h"

#include <algorithm>

namespace pelk {

ConnectionTable::Id ConnectionTable::add(std::function<void()> let_go) {
  std::lock_guard<std::mutex> g(m_);
  Id id = next_id_++;
  uint64_t since = next_idle_++;
  entries_[id] = Entry{std::move(let_go), since};
  idle_[since] = id;
  return id;
}

void ConnectionTable::remove(Id id) {
  std::lock_guard<std::mutex> g(m_);
  auto it = entries_.find(id);
  if (it == entries_.end()) return;
  if (it->second.idle_since) idle_.erase(it->second.idle_since);
  entries_.erase(it);
}

void ConnectionTable::set_idle(Id id, bool idle) {
  std::lock_guard<std::mutex> g(m_);
  auto it = entries_.find(id);
  if (it == entries_.end()) return;
  Entry& e = it->second;
  if (idle == (e.idle_since != 0)) return;
  if (idle) {
    e.idle_since = next_idle_++;
    idle_[e.idle_since] = id;
  } else {
    idle_.erase(e.idle_since);
    e.idle_since = 0;
  }
}

bool ConnectionTable::make_room(size_t cap) {
  while (size() >= cap)
    if (!let_go_longest_idle()) return false;
  return true;
}

bool ConnectionTable::let_go_longest_idle() {
  std::function<void()> let_go;
  {
    std::lock_guard<std::mutex> g(m_);
    if (idle_.empty()) return false;
    auto oldest = idle_.begin();
    auto it = entries_.find(oldest->second);
    let_go = std::move(it->second.let_go);
    idle_.erase(oldest);
    entries_.erase(it);
  }
  if (let_go) let_go();
  return true;
}

size_t ConnectionTable::size() const {
  std::lock_guard<std::mutex> g(m_);
  return entries_.size();
}

size_t connection_cap(uint64_t open_files) {
  return static_cast<size_t>(std::clamp<uint64_t>(open_files / 2, 16, 4096));
}

}  // namespace pelk
