// Starting a squad member's turn: every message that reaches a member goes
// through run_turn; wake is its form without pictures for the hub's own work.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/result.h"
#include "sessions/message_kind.h"

namespace pelk {

class Hub;

/// One message for one member.
struct TurnRequest {
  std::shared_ptr<Hub> hub;
  std::string member_id;
  std::string text;
  MessageKind kind = MessageKind::me;
  std::vector<Json> pictures;  // image blocks; only the commander's chat has any
};

/// Checks the member and its mission, writes the message into the member's
/// chat, sets its task line (kinds "me" and "job") and hands the text to the
/// member's agent. The error's text is one sentence for the caller.
/// REQUIRES: no hub lock held.
Status run_turn(const TurnRequest& req);

/// Drops the member's start lock (it was fired). REQUIRES: no hub lock held.
void forget_start_lock(const std::string& member_id);

/// The number of members that have a start lock.
size_t start_lock_count();

/// run_turn with no pictures. REQUIRES: no hub lock held.
Status wake(const std::shared_ptr<Hub>& hub, const std::string& member_id, const std::string& text,
            MessageKind kind);

}  // namespace pelk
