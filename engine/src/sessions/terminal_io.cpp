#include "sessions/terminal_io.h"

#include "base/clock.h"
#include "base/text.h"
#include "hub/hub.h"
#include "hub/member_state.h"
#include "sessions/terminal_open.h"
#include "sessions/terminal_pump.h"

namespace pelk {

namespace {

// Queues bytes for the member's terminal and marks it active; nothing
// without one. The queue never blocks, so the lock is held for one step.
Status write_terminal(Hub& hub, const std::string& member_id, std::string bytes) {
  std::lock_guard<std::mutex> g(hub.sessions_mutex);
  auto it = hub.sessions.find(member_id);
  if (it == hub.sessions.end() || !it->second.terminal) return {};
  Terminal& t = *it->second.terminal;
  t.last_activity = static_cast<int64_t>(unix_now());
  return t.writer->write(std::move(bytes));
}

}  // namespace

std::string terminal_scrollback(Hub& hub, const std::string& member_id) {
  std::string copy;
  {
    std::lock_guard<std::mutex> g(hub.sessions_mutex);
    auto it = hub.sessions.find(member_id);
    if (it == hub.sessions.end() || !it->second.terminal) return "";
    copy = it->second.terminal->scrollback;
  }
  return base64_encode(copy);
}

Status terminal_input(Hub& hub, const std::string& member_id, const std::string& data) {
  return write_terminal(hub, member_id, data);
}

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
  std::lock_guard<std::mutex> g(hub.sessions_mutex);
  auto it = hub.sessions.find(member_id);
  if (it == hub.sessions.end() || !it->second.terminal) return;
  (void)it->second.terminal->master->resize(rows, cols);
}

std::string typed_text(std::string_view text, std::string_view kind) {
  if (kind == "me") return std::string(text);
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    char32_t c = next_char(text, i);
    bool control = (c < 0x20 && c != '\t' && c != '\n') || (c >= 0x7f && c < 0xa0);
    if (!control) append_utf8(out, c);
  }
  return out;
}

Status type_into_terminal(Hub& hub, const std::string& member_id, const std::string& text,
                          const std::string& kind) {
  if (auto st = open_terminal(hub, member_id); !st) return st;
  if (auto st = write_terminal(hub, member_id, typed_text(text, kind) + "\r"); !st) return st;
  set_member_state(hub, member_id, std::string("working"), StationLabel{"work", "working"});
  return {};
}

}  // namespace pelk
