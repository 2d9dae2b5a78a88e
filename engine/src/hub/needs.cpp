/*
 * Keeps the open needs in one vector behind the list's own mutex, and each public method takes
 * that mutex for its own step alone. json and send_json share json_locked, so a list that is built
 * and sent in one hold can't be overtaken by an older one. The free helpers route the whole list
 * to the hub's "needs" event, and deny_bells answers a member's bells before it sends the
 * shortened list.
 */
#include "hub/needs.h"

#include "base/json.h"
#include "hub/hub.h"

namespace pelk {

void NeedList::push(Need need) {
  MutexLock g(mutex_);
  needs_.push_back(std::move(need));
}

std::optional<Need> NeedList::take(uint64_t id) {
  MutexLock g(mutex_);
  for (auto it = needs_.begin(); it != needs_.end(); ++it) {
    if (it->id != id) continue;
    // The need is moved out before the erase, which invalidates the iterator; only the first need
    // with this id is taken.
    Need need = std::move(*it);
    needs_.erase(it);
    return need;
  }
  return std::nullopt;
}

void NeedList::remove(uint64_t id) {
  MutexLock g(mutex_);
  std::erase_if(needs_, [id](const Need& n) { return n.id == id; });
}

void NeedList::answer_member(const std::string& member_id, const std::string& word) {
  MutexLock g(mutex_);
  for (auto& n : needs_) {
    // Breakers and bells already answered have no answer handle and are skipped here, though they
    // are still removed below.
    if (n.crew_id != member_id || !n.answer) continue;
    n.answer->send(word);  // a receiver that is gone just drops it
    n.answer.reset();
  }
  // Every need of the member goes, breakers included, whether or not it had a bell to answer.
  std::erase_if(needs_, [&](const Need& n) { return n.crew_id == member_id; });
}

std::vector<Need> NeedList::list() const {
  MutexLock g(mutex_);
  return needs_;
}

Json NeedList::json_locked() const {
  Json out = Json::array();
  for (const auto& n : needs_) out.push_back(need_to_json(n));
  return out;
}

Json NeedList::json() const {
  MutexLock g(mutex_);
  return json_locked();
}

void NeedList::send_json(const std::function<void(Json)>& send) const {
  MutexLock g(mutex_);
  send(json_locked());
}

std::string_view need_kind_word(NeedKind kind) {
  return kind == NeedKind::breaker ? "breaker" : "bell";
}

Json need_to_json(const Need& need) {
  Json j = Json::object();
  j["always"] = need.grant ? Json(describe_grant(*need.grant)) : Json(nullptr);
  j["crew_id"] = need.crew_id;
  j["detail"] = need.detail;
  j["id"] = need.id;
  j["kind"] = need_kind_word(need.kind);
  j["title"] = need.title;
  return j;
}

Json needs_json(Hub& hub) { return hub.needs.json(); }

void emit_needs(Hub& hub) {
  // The emit runs inside send_json's hold, so two emits from different threads reach the event in
  // the order the list changed.
  hub.needs.send_json([&hub](Json list) { hub.emit(Event::needs, std::move(list)); });
}

void deny_bells(Hub& hub, const std::string& member_id) {
  hub.needs.answer_member(member_id, "deny");
  emit_needs(hub);
}

}  // namespace pelk
