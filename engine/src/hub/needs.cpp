#include "hub/needs.h"

#include "hub/hub.h"
#include "lanes/grant.h"

namespace pelk {

namespace {

// REQUIRES: needs lock held.
Json needs_list(const std::vector<Need>& needs) {
  Json out = Json::array();
  for (const auto& n : needs) out.push_back(need_to_json(n));
  return out;
}

}  // namespace

Json need_to_json(const Need& need) {
  Json j = Json::object();
  j["always"] = need.grant ? Json(describe_grant(*need.grant)) : Json(nullptr);
  j["crew_id"] = need.crew_id;
  j["detail"] = need.detail;
  j["id"] = need.id;
  j["kind"] = need.kind;
  j["title"] = need.title;
  return j;
}

Json needs_json(Hub& hub) {
  std::lock_guard<std::mutex> g(hub.needs_mutex);
  return needs_list(hub.needs);
}

void emit_needs(Hub& hub) {
  // Sent inside the hold, so an older list never follows a newer one.
  std::lock_guard<std::mutex> g(hub.needs_mutex);
  hub.emit("needs", needs_list(hub.needs));
}

void deny_bells(Hub& hub, const std::string& member_id) {
  {
    std::lock_guard<std::mutex> g(hub.needs_mutex);
    auto& needs = hub.needs;
    for (auto& n : needs) {
      if (n.crew_id != member_id || !n.answer) continue;
      n.answer->send("deny");  // a receiver that is gone just drops it
      n.answer.reset();
    }
    std::erase_if(needs, [&](const Need& n) { return n.crew_id == member_id; });
  }
  emit_needs(hub);
}

}  // namespace pelk
