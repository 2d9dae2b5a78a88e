// Starting a squad member's turn: every message that reaches a member goes
// through run_turn; wake is its form without pictures for the hub's own work.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/result.h"

namespace pelk {

class Hub;

/// One message for one member.
struct TurnRequest {
  std::shared_ptr<Hub> hub;
  std::string member_id;
  std::string text;
  std::string kind;           // "me", "job" or "bottle"
  std::vector<Json> pictures;  // image blocks; only the commander's chat has any
};

/// Checks the member and its mission, writes the message into the member's
/// chat, sets its task line (kinds "me" and "job") and hands the text to the
/// member's agent. The error's text is one sentence for the caller.
/// REQUIRES: no hub lock held.
Status run_turn(const TurnRequest& req);

/// run_turn with no pictures. REQUIRES: no hub lock held.
Status wake(const std::shared_ptr<Hub>& hub, const std::string& member_id, const std::string& text,
            const std::string& kind);

}  // namespace pelk
