// Typing a message into a terminal member's pseudo-terminal: the terminal
// side of a turn.
#pragma once

#include <string>
#include <string_view>

#include "base/result.h"
#include "db/records.h"
#include "sessions/message_kind.h"

namespace pelk {

class Hub;

/// A message's text as it may be typed for the member: for every kind but
/// the commander's own chat ("me"), control characters other than tab and
/// line feed are dropped, so no agent can press keys at another's prompt.
std::string typed_text(std::string_view text, MessageKind kind);

/// Opens the member's terminal when needed, types the text (see typed_text)
/// and a carriage return into it and shows the member "working" / "work" /
/// "working". A job whose terminal can't be opened leaves the member out of
/// dispatch (set_start_failed). REQUIRES: no hub lock held.
Status type_into_terminal(Hub& hub, const CrewMember& member, const std::string& text, MessageKind kind);

}  // namespace pelk
