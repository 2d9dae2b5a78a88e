#include "commands/quiet.h"

#include "hub/hub.h"
#include "hub/member_state.h"
#include "hub/session_table.h"
#include "hub/step_hook.h"

namespace pelk {

void clear_quiet(Hub& hub, const std::string& member_id) {
  // Checked and set in one hold: a terminal that turns working meanwhile
  // keeps its new state.
  bool cleared = hub.sessions.with(member_id, [](Session* s) {
    if (!s || !s->terminal || s->status != MemberStatus::waiting || s->wait != WaitReason::gone_quiet)
      return false;
    s->since.reset();
    s->put_at_rest();
    return true;
  });
  if (!cleared) return;
  run_step_hook(StepPoint::quiet_cleared, member_id);
  emit_crew(hub, member_id);
}

}  // namespace pelk
