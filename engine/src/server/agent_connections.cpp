/*
 * Tracks agent connections under one mutex so that the listener can free a slot by ending the
 * connection that has waited longest for its request. readers_ orders the reading ones by start
 * time, and letting_go_ counts those picked but not yet removed. let_go callbacks run outside the
 * lock.
 */
#include "server/agent_connections.h"

#include <algorithm>

#include "base/clock.h"

namespace pelk {
namespace {

// Connections let go but not yet ended, past which no more are let go: each
// still holds its descriptor until its own thread closes it.
constexpr size_t kMaxLettingGo = 16;

}  // namespace

size_t agent_connection_cap(uint64_t open_files) {
  // For example, 1024 open files give 256, 40 give 16, and a million give 1024.
  return static_cast<size_t>(std::clamp<uint64_t>(open_files / 4, 16, kMaxAgentConnections));
}

AgentConnections::Id AgentConnections::add(LetGo let_go, bool reading) {
  MutexLock g(m_);
  Id id = next_id_++;
  Entry& e = entries_[id];
  e.let_go = std::move(let_go);
  if (reading) start_reading(id, e);
  return id;
}

void AgentConnections::start_reading(Id id, Entry& e) {
  e.reading_since = steady_ms();
  readers_.emplace(e.reading_since, id);
}

void AgentConnections::reading(Id id) {
  MutexLock g(m_);
  auto it = entries_.find(id);
  // A connection starts reading at most once, and never after it has read its line or been picked.
  if (it != entries_.end() && !it->second.read && !it->second.letting_go && it->second.reading_since < 0)
    start_reading(id, it->second);
}

void AgentConnections::done_reading(Id id) {
  MutexLock g(m_);
  auto it = entries_.find(id);
  if (it == entries_.end()) return;
  Entry& e = it->second;
  readers_.erase({e.reading_since, id});
  e.read = true;
  // Let go too late: it read its request first, and stays.
  if (e.letting_go) {
    e.letting_go = false;
    --letting_go_;
  }
}

void AgentConnections::remove(Id id) {
  MutexLock g(m_);
  auto it = entries_.find(id);
  if (it == entries_.end()) return;
  readers_.erase({it->second.reading_since, id});
  if (it->second.letting_go) --letting_go_;
  entries_.erase(it);
}

AgentConnections::Picked AgentConnections::pick_oldest_reader() {
  // begin() is the earliest reader; when even it has read for under 50 ms, nothing is picked.
  if (readers_.empty() || steady_ms() - readers_.begin()->first < kReadingGraceMs) return {};
  Id id = readers_.begin()->second;
  readers_.erase(readers_.begin());
  Entry& e = entries_[id];
  e.letting_go = true;
  ++letting_go_;
  return {id, std::move(e.let_go)};
}

bool AgentConnections::let_go(Picked p) {
  // When let_go returns false, the entry stays counted as letting go until its own thread calls
  // remove.
  if (!p.let_go()) return false;
  remove(p.id);
  return true;
}

bool AgentConnections::make_room(size_t cap) {
  for (;;) {
    Picked p;
    {
      MutexLock g(m_);
      // Connections already let go do not count against the cap: with cap 16, 17 entries and 2
      // letting go, 15 remain, so there is room.
      if (entries_.size() - letting_go_ < cap) return true;
      if (letting_go_ >= kMaxLettingGo) return false;
      p = pick_oldest_reader();
      if (!p.let_go) return false;
    }
    let_go(std::move(p));
  }
}

bool AgentConnections::let_go_oldest_reader() {
  Picked p;
  {
    MutexLock g(m_);
    p = pick_oldest_reader();
  }
  return p.let_go && let_go(std::move(p));
}

}  // namespace pelk
