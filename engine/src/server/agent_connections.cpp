#include "server/agent_connections.h"

#include <algorithm>
#include <vector>

namespace pelk {
namespace {

// Connections let go but not yet ended, past which no more are let go: each
// still holds its descriptor until its own thread closes it.
constexpr size_t kMaxLettingGo = 16;

}  // namespace

size_t agent_connection_cap(uint64_t open_files) {
  return static_cast<size_t>(std::clamp<uint64_t>(open_files / 4, 16, kMaxAgentConnections));
}

AgentConnections::Id AgentConnections::add(std::function<void()> let_go) {
  MutexLock g(m_);
  Id id = next_id_++;
  entries_[id] = Entry{std::move(let_go), false, false};
  return id;
}

void AgentConnections::reading(Id id) {
  MutexLock g(m_);
  auto it = entries_.find(id);
  if (it != entries_.end() && !it->second.read && !it->second.letting_go) readers_.insert(id);
}

void AgentConnections::done_reading(Id id) {
  MutexLock g(m_);
  readers_.erase(id);
  auto it = entries_.find(id);
  if (it != entries_.end()) it->second.read = true;
  // Let go too late: it read its request first, and stays.
  if (it != entries_.end() && it->second.letting_go) {
    it->second.letting_go = false;
    --letting_go_;
  }
}

void AgentConnections::remove(Id id) {
  MutexLock g(m_);
  readers_.erase(id);
  auto it = entries_.find(id);
  if (it == entries_.end()) return;
  if (it->second.letting_go) --letting_go_;
  entries_.erase(it);
}

std::function<void()> AgentConnections::pick_oldest_reader() {
  if (readers_.empty()) return {};
  Id id = *readers_.begin();
  readers_.erase(readers_.begin());
  Entry& e = entries_[id];
  e.letting_go = true;
  ++letting_go_;
  return std::move(e.let_go);
}

bool AgentConnections::make_room(size_t cap) {
  std::vector<std::function<void()>> go;
  bool room = true;
  {
    MutexLock g(m_);
    while (entries_.size() - letting_go_ >= cap) {
      if (letting_go_ >= kMaxLettingGo) {
        room = false;
        break;
      }
      auto f = pick_oldest_reader();
      if (!f) {
        room = false;
        break;
      }
      go.push_back(std::move(f));
    }
  }
  for (auto& f : go) f();
  return room;
}

bool AgentConnections::let_go_oldest_reader() {
  std::function<void()> f;
  {
    MutexLock g(m_);
    f = pick_oldest_reader();
  }
  if (!f) return false;
  f();
  return true;
}

}  // namespace pelk
