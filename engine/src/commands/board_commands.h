// Bodies of the mission, squad, todo, log, terminal and need commands.
#pragma once

#include <string>

#include "base/json_fwd.h"
#include "base/result.h"

namespace pelk {

class Hub;

Result<Json> cmd_island_add(Hub& hub, const Json& args);
Result<Json> cmd_island_remove(Hub& hub, const Json& args);

Result<Json> cmd_crew_hire(Hub& hub, const Json& args);
Result<Json> cmd_crew_fire(Hub& hub, const Json& args);
Result<Json> cmd_crew_lane(Hub& hub, const Json& args);
Result<Json> cmd_crew_stop(Hub& hub, const Json& args);
Result<Json> cmd_crew_say(Hub& hub, const Json& args);

Result<Json> cmd_task_add(Hub& hub, const Json& args);
Result<Json> cmd_task_edit(Hub& hub, const Json& args);
Result<Json> cmd_task_move(Hub& hub, const Json& args);
Result<Json> cmd_task_delete(Hub& hub, const Json& args);
Result<Json> cmd_task_answer(Hub& hub, const Json& args);

Result<Json> cmd_need_answer(Hub& hub, const Json& args);

Result<Json> cmd_log_add(Hub& hub, const Json& args);
Result<Json> cmd_log_delete(Hub& hub, const Json& args);

Result<Json> cmd_pty_open(Hub& hub, const Json& args);
Result<Json> cmd_pty_input(Hub& hub, const Json& args);
Result<Json> cmd_pty_resize(Hub& hub, const Json& args);

/// What "crew.stop" does to a member: stops its agent, clears its streamed
/// text, denies its bells, sets it idle and frees its todos in 'doing'.
/// REQUIRES: no hub lock held.
Status stop_crew_member(Hub& hub, const std::string& member_id);

}  // namespace pelk
