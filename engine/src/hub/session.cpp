/*
 * Helpers for a member's live state: status words, trimming the scrollback, terminal generations,
 * the breaker's failure streak and putting a session at rest.
 */
#include "hub/session.h"

#include <atomic>

#include "base/random.h"

namespace pelk {

std::string status_word(MemberStatus status) {
  switch (status) {
    case MemberStatus::idle: return "idle";
    case MemberStatus::working: return "working";
    case MemberStatus::waiting: return "waiting";
    case MemberStatus::held: return "held";
  }
  return "idle";
}

bool is_active_status(MemberStatus status) { return status != MemberStatus::idle; }

void Terminal::keep_output(std::string_view chunk) {
  scrollback.append(chunk);
  // Trimming drops bytes from the front: 262,100 kept bytes plus a 100-byte chunk make 262,200, so
  // the first 56 bytes go.
  if (scrollback.size() > kScrollbackLimit) scrollback.erase(0, scrollback.size() - kScrollbackLimit);
}

uint64_t next_terminal_generation() {
  // The count starts at 1, so 0, the Terminal default, never names a real terminal.
  static std::atomic<uint64_t> next{1};
  return next.fetch_add(1);
}

bool FailureStreak::record(std::string signature_of_failure) {
  if (signature && *signature == signature_of_failure) {
    ++repeats;
    // The signature "x" three times in a row gives repeats 1, 2, 3, and only the third returns
    // true; later repeats return false until reset clears tripped.
    if (repeats >= 3 && !tripped) {
      tripped = true;
      return true;
    }
    return false;
  }
  signature = std::move(signature_of_failure);
  repeats = 1;
  return false;
}

void FailureStreak::clear() {
  signature.reset();
  repeats = 0;
}

void FailureStreak::reset() {
  clear();
  tripped = false;
}

Session Session::make() {
  Session s;
  s.token = random_token();
  return s;
}

void Session::put_at_rest() {
  status = MemberStatus::idle;
  station = "rest";
  label = "off watch";
  wait = WaitReason::none;
}

}  // namespace pelk
