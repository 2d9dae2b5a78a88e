// What the commander does with an open terminal: read its scrollback, type
// into it and resize it.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "base/json_fwd.h"
#include "base/result.h"
#include "hub/session.h"

namespace pelk {

class Hub;

/// The member's scrollback in base64; "" without a Session or a terminal.
/// REQUIRES: no hub lock held.
std::string terminal_scrollback(Hub& hub, const std::string& member_id);

/// Queues bytes for the member's terminal and marks it active; nothing
/// without a terminal. Never waits for the program to read.
/// REQUIRES: no hub lock held.
Status write_terminal(Hub& hub, const std::string& member_id, std::string bytes);

/// Input for a terminal: the bytes, whether they are a job's text (a
/// program that ends before they are typed hands its jobs back), and what
/// to do on the member's Session in the same hold of the lock that queues
/// them (may be empty).
struct TerminalInput {
  std::string bytes;
  bool job = false;
  std::function<void(Session&)> then;
};

/// write_terminal for `input`, which also runs its `then` on the member's
/// Session in the same hold of the sessions lock once the bytes are queued;
/// false when the member has no terminal (nothing written, `then` not run).
/// REQUIRES: no hub lock held.
Result<bool> write_terminal_and(Hub& hub, const std::string& member_id, const TerminalInput& input);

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

}  // namespace pelk
