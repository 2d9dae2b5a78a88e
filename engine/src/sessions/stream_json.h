// The stream-json reader: what one output line of a Claude Code member
// becomes (chat, live preview, tool activity, context use, spend, the turn
// summary and the end of the turn).
#pragma once

#include <string>

#include "base/json_fwd.h"

namespace pelk {

class Hub;

/// Handles one parsed output line of the member's Claude Code process. Store
/// errors skip the step they hit; nothing is reported.
/// REQUIRES: no hub lock held.
void read_stream_json(Hub& hub, const std::string& member_id, const std::string& work_dir, const Json& line);

/// One output line of a process the engine cut (a stop or a lane change)
/// that came after the cut: it neither ends nor judges the member's turn,
/// which belongs to whoever has the member now, and touches no Session. Only
/// a result's cost is counted, against `last_total`, the process's own total
/// at its last result (updated here). REQUIRES: no hub lock held.
void read_cut_line(Hub& hub, const std::string& member_id, const Json& line, double& last_total);

/// A JSON number as a double; 0 for anything else.
double json_number(const Json& obj, const char* key);

}  // namespace pelk
