// The frame of every radio command: who is calling, and which subcommand runs.
#include "commands/radio.h"

#include <limits>

#include "hub/hub.h"
#include "hub/member_state.h"

namespace pelk {

namespace {

// Every malformed command ends here, so the caller gets the whole usage text as its error.
Result<std::string> usage() { return Error(std::string(kRadioUsage)); }

Result<std::string> choose(const std::shared_ptr<Hub>& hub, const CrewMember& caller,
                           const std::vector<std::string>& w) {
  const size_t n = w.size();
  if (n == 0) return usage();
  if (n == 1 && (w[0] == "squad" || w[0] == "crew")) return radio_squad(*hub, caller);
  if (w[0] == "todo" && n >= 2) {
    const std::string& sub = w[1];
    if (sub == "add") return n >= 3 ? radio_todo_add(*hub, caller, w) : usage();
    if (sub == "list") return n == 2 ? radio_todo_list(*hub, caller) : usage();
    if (sub == "show") return n == 3 ? radio_todo_show(*hub, caller, w[2]) : usage();
    if (sub == "ask") {
      if (n >= 4) return radio_todo_ask(*hub, caller, w);
      return Error("Use: pelk todo ask <id> \"<one clear question>\"");
    }
    if (sub == "done") {
      if (n >= 4 && w[3] == "--proof") return radio_todo_done(*hub, caller, w);
      return Error("No proof, no trophy. Use: pelk todo done <id> --proof \"<evidence>\"");
    }
    return usage();
  }
  if (n == 3 && w[0] == "squad" && w[1] == "add") return radio_squad_add(*hub, caller, w[2]);
  // order and bottle share one handler, which takes the shared pointer rather than the Hub because
  // it passes it on to wake.
  if (n >= 3 && (w[0] == "order" || w[0] == "bottle")) return radio_order(hub, caller, w);
  return usage();
}

}  // namespace

// Example: "#-42" drops the '#', notes the minus sign and reads 42, giving -42. Several '#'s are
// dropped the same way.
std::optional<int64_t> parse_todo_number(const std::string* word) {
  if (!word) return std::nullopt;
  std::string_view s = *word;
  while (!s.empty() && s.front() == '#') s.remove_prefix(1);
  bool negative = false;
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return std::nullopt;
  // Accumulate as a negative number so that the lowest int64 fits too.
  int64_t value = 0;
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    int digit = c - '0';
    // Refuses a digit when value*10 - digit would fall below the int64 minimum. value is never
    // positive here, and the division truncates toward zero, so the test stays in range.
    if (value < (kMin + digit) / 10) return std::nullopt;
    value = value * 10 - digit;
  }
  if (!negative) {
    // A positive number as large as the minimum's magnitude has no positive int64, so
    // "9223372036854775808" is refused while "-9223372036854775808" is kept.
    if (value == kMin) return std::nullopt;
    value = -value;
  }
  return value;
}

std::string join_words(std::vector<std::string>::const_iterator begin, std::vector<std::string>::const_iterator end) {
  std::string out;
  for (auto it = begin; it != end; ++it) {
    // A space goes only between words: an empty range gives "", and a single word comes back
    // unchanged.
    if (it != begin) out += ' ';
    out += *it;
  }
  return out;
}

Result<std::string> radio(const std::shared_ptr<Hub>& hub, const std::string& member_id, const std::string& token,
                          const std::vector<std::string>& words) {
  // The session token is checked first. Only then is the member row read, and the db lock is
  // released before choose so the handlers can take it themselves.
  if (auto no = unknown_caller(*hub, member_id, token)) return Error(*no);
  CrewMember caller;
  {
    auto db = hub->lock_db();
    auto m = db->get_member(member_id);
    if (!m) return m.error();
    // A caller whose session passes but whose member row is gone gets this sentence rather than a
    // store error.
    if (!m->has_value()) return Error("You're not in the squad.");
    caller = std::move(**m);
  }
  return choose(hub, caller, words);
}

}  // namespace pelk
