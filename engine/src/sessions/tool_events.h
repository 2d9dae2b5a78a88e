// Tool calls of a Claude Code member as they come and go in its output: a
// chat line of activity, the station that fits the tool, the outcome written
// in place, and the failures that feed the breaker.
#pragma once

#include <string>

#include "base/json_fwd.h"

namespace pelk {

class Hub;

/// One "tool_use" block of an assistant line. REQUIRES: no hub lock held.
void handle_tool_use(Hub& hub, const std::string& member_id, const std::string& work_dir, const Json& block);

/// One "tool_result" block of a user line. REQUIRES: no hub lock held.
void handle_tool_result(Hub& hub, const std::string& member_id, const Json& block);

/// The tool message of a "tool_use" block (before its result is known).
Json tool_message(const Json& block, const std::string& work_dir);

}  // namespace pelk
