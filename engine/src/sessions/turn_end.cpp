#include "sessions/turn_end.h"

#include "hub/dispatcher.h"
#include "hub/member_state.h"
#include "hub/member_stopped.h"

namespace pelk {

std::string last_word(bool failed, const std::optional<std::string>& result, const std::string& last_text) {
  // A failed turn without a result reads "It failed: the turn ended with an error.".
  if (failed) return "It failed: " + (result ? *result : std::string("the turn ended with an error."));
  if (!last_text.empty()) return "Their last word: \"" + last_text + "\"";
  return "They said nothing.";
}

void end_turn(Hub& hub, const std::string& member_id, const std::string& word) {
  member_stopped(hub, member_id, word);
  set_member_idle(hub, member_id);
  request_dispatch(hub);
}

}  // namespace pelk
