// What the commander and the engine do with an open terminal: read its
// scrollback, type into it and resize it.
#pragma once

#include <string>
#include <string_view>

#include "base/json.h"
#include "base/result.h"

namespace pelk {

class Hub;

/// The member's scrollback in base64; "" without a Session or a terminal.
/// REQUIRES: no hub lock held.
std::string terminal_scrollback(Hub& hub, const std::string& member_id);

/// Types the commander's bytes into the member's terminal unchanged (keys,
/// control characters, escape sequences); nothing without a terminal. Never
/// waits for the program to read. REQUIRES: no hub lock held.
Status terminal_input(Hub& hub, const std::string& member_id, const std::string& data);

/// Terminal size from a "pty.resize" value: an integer of 0 or more clamped
/// to [lo, hi], anything else `fallback`.
unsigned terminal_dimension(const Json& value, unsigned lo, unsigned hi, unsigned fallback);

/// Resizes the member's terminal when it has one; errors are dropped.
/// REQUIRES: no hub lock held.
void terminal_resize(Hub& hub, const std::string& member_id, unsigned rows, unsigned cols);

/// A message's text as it may be typed for the member: for every kind but
/// the commander's own chat ("me"), control characters other than tab and
/// line feed are dropped, so no agent can press keys at another's prompt.
std::string typed_text(std::string_view text, std::string_view kind);

/// The terminal side of a turn: opens the member's terminal when needed,
/// types the text and a carriage return, and shows the member "working" /
/// "work" / "working". REQUIRES: no hub lock held.
Status type_into_terminal(Hub& hub, const std::string& member_id, const std::string& text,
                          const std::string& kind);

}  // namespace pelk
