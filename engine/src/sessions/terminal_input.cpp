#include "sessions/terminal_input.h"

#include "base/text.h"
#include "hub/member_state.h"
#include "sessions/failed_start.h"
#include "sessions/terminal_io.h"
#include "sessions/terminal_open.h"

namespace pelk {

std::string typed_text(std::string_view text, MessageKind kind) {
  if (kind == MessageKind::me) return std::string(text);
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

Status type_into_terminal(Hub& hub, const CrewMember& member, const std::string& text, MessageKind kind) {
  // The member shows working only while its terminal is there: a program
  // that ended as soon as it started leaves it at rest, not working.
  TerminalInput input{typed_text(text, kind) + "\r", kind == MessageKind::job, [](Session& s) {
                        apply_member_state(s, MemberStatus::working, StationLabel{"work", "working"});
                      }};
  // A terminal opened for this text gets it queued before its program can
  // end, so a program that ends at once hands the job back itself.
  auto opened = open_terminal_with(hub, member.id, input);
  if (!opened) {
    // A program that can't be started would only fail again: its member is
    // left out of dispatch until it starts or the commander acts on it.
    if (input.job) set_start_failed(hub, member.id, true);
    return opened.error();
  }
  if (!*opened) {
    auto typed = write_terminal_and(hub, member.id, input);
    if (!typed) return typed.error();
    if (!*typed) return Error(member.name + " has gone below. Try again.");
  }
  emit_crew(hub, member.id);
  return {};
}

}  // namespace pelk
