/*
 * Commander-side terminal operations, each done inside one sessions.with hold on the member's
 * Session: writes go to the Terminal's writer queue together with an optional Session step,
 * scrollback is copied out and base64-encoded after the lock, and resizes go to the pty master.
 */
#include "sessions/terminal_io.h"

#include "base/clock.h"
#include "base/json.h"
#include "hub/hub.h"
#include "hub/session_table.h"
#include "sessions/terminal_pump.h"

namespace pelk {

// The queue never blocks, so the lock is held for one step.
Result<bool> write_terminal_and(Hub& hub, const std::string& member_id, const TerminalInput& input) {
  return hub.sessions.with(member_id, [&](Session* s) -> Result<bool> {
    // No Session or no terminal is false, not an error; `then` runs only after a successful write.
    if (!s || !s->terminal) return false;
    Terminal& t = *s->terminal;
    // Activity is stamped before the write, so a write that fails still counts as activity.
    t.last_activity = static_cast<int64_t>(unix_now());
    if (auto st = t.writer->write(input.bytes, input.job); !st) return st.error();
    if (input.then) input.then(*s);
    return true;
  });
}

Status write_terminal(Hub& hub, const std::string& member_id, std::string bytes) {
  auto r = write_terminal_and(hub, member_id, TerminalInput{std::move(bytes), false, {}});
  if (!r) return r.error();
  return {};
}

std::string terminal_scrollback(Hub& hub, const std::string& member_id) {
  // Only the copy is made under the lock; encoding happens after it is released.
  std::string copy = hub.sessions.with(member_id, [](const Session* s) {
    return s && s->terminal ? s->terminal->scrollback : std::string();
  });
  return base64_encode(copy);
}

Status terminal_input(Hub& hub, const std::string& member_id, const std::string& data) {
  return write_terminal(hub, member_id, data);
}

// Out-of-range integers are clamped: 500 with [1, 300] gives 300; negatives, fractions such as
// 80.5 and non-numbers give `fallback`.
unsigned terminal_dimension(const Json& value, unsigned lo, unsigned hi, unsigned fallback) {
  if (value.is_number_unsigned()) {
    uint64_t v = value.get<uint64_t>();
    return v < lo ? lo : v > hi ? hi : static_cast<unsigned>(v);
  }
  if (value.is_number_integer() && value.get<int64_t>() >= 0) {
    int64_t v = value.get<int64_t>();
    return v < lo ? lo : v > hi ? hi : static_cast<unsigned>(v);
  }
  return fallback;
}

void terminal_resize(Hub& hub, const std::string& member_id, unsigned rows, unsigned cols) {
  hub.sessions.with(member_id, [&](Session* s) {
    if (s && s->terminal) (void)s->terminal->master->resize(rows, cols);
  });
}

}  // namespace pelk
