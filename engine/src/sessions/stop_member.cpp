#include "hub/hub.h"

namespace pelk {

void Hub::stop_member(const std::string& member_id) {
  std::lock_guard<std::mutex> g(sessions_mutex);
  auto it = sessions.find(member_id);
  if (it == sessions.end()) return;
  // A member stopped while the breaker held it is released.
  it->second.streak = FailureStreak{};
}

}  // namespace pelk
