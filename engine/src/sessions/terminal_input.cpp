#include "sessions/terminal_input.h"

#include "hub/member_state.h"

namespace pelk {

// The pseudo-terminal side of terminal members plugs in here; until it does,
// the message stays in the member's chat and the member shows as working.
Status type_into_terminal(Hub& hub, const CrewMember& member, const std::string&) {
  set_member_state(hub, member.id, std::string("working"), StationLabel{"work", "working"});
  return {};
}

}  // namespace pelk
