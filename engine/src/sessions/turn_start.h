// Every message that reaches a squad member: the commander's chat, a job, an
// order or a report. It is posted in the member's chat and handed to the
// member's agent; a Claude Code process is started when none is running.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/result.h"

namespace pelk {

class Hub;

/// One message for a squad member.
struct TurnRequest {
  std::shared_ptr<Hub> hub;
  std::string member_id;
  std::string text;
  std::string kind;             // "me", "job" or "bottle"
  std::vector<Json> pictures;   // image blocks from check_picture_count
};

/// Posts the message and hands it to the member's agent. The error's text is
/// one sentence for the caller to show or pass on. REQUIRES: no hub lock held.
Status run_turn(const TurnRequest& req);

/// run_turn without pictures, for the hub's own messages.
Status wake(const std::shared_ptr<Hub>& hub, const std::string& member_id, const std::string& text,
            const std::string& kind);

}  // namespace pelk
