#include "commands/quiet.h"

#include "hub/hub.h"
#include "hub/member_state.h"

namespace pelk {

void clear_quiet(Hub& hub, const std::string& member_id) {
  bool quiet = hub.sessions.with(member_id, [](const Session* s) {
    return s && s->terminal && s->status == MemberStatus::waiting && s->label == "gone quiet";
  });
  if (quiet) set_member_idle(hub, member_id);
}

}  // namespace pelk
