#include "sessions/terminal_input.h"

#include "base/text.h"
#include "hub/member_state.h"
#include "sessions/terminal_io.h"
#include "sessions/terminal_open.h"

namespace pelk {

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

Status type_into_terminal(Hub& hub, const CrewMember& member, const std::string& text, const std::string& kind) {
  if (auto st = open_terminal(hub, member.id); !st) return st;
  if (auto st = write_terminal(hub, member.id, typed_text(text, kind) + "\r"); !st) return st;
  set_member_state(hub, member.id, std::string("working"), StationLabel{"work", "working"});
  return {};
}

}  // namespace pelk
