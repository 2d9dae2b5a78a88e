#include "commands/quiet.h"

#include "hub/hub.h"
#include "hub/member_state.h"

namespace pelk {

void clear_quiet(Hub& hub, const std::string& member_id) {
  bool quiet = false;
  {
    std::lock_guard<std::mutex> g(hub.sessions_mutex);
    auto it = hub.sessions.find(member_id);
    quiet = it != hub.sessions.end() && it->second.terminal && it->second.status == "waiting" &&
            it->second.label == "gone quiet";
  }
  if (quiet) set_member_idle(hub, member_id);
}

}  // namespace pelk
