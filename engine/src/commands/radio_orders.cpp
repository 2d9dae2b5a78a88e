// The radio's people subcommands: orders between squadmates, the squad list
// and the squad leader bringing a role onto the mission.
#include "base/clock.h"
#include "base/json.h"
#include "base/text.h"
#include "commands/commands.h"
#include "commands/radio.h"
#include "hub/guarded.h"
#include "hub/hub.h"
#include "hub/member_state.h"
#include "hub/session_table.h"
#include "roster/roster.h"
#include "sessions/chat.h"
#include "sessions/turn_start.h"

namespace pelk {

namespace {

// Together with kOrderWindow, this allows at most six orders per sender in any 60-second span,
// counted in the sender's session order_times.
constexpr size_t kOrdersPerMinute = 6;
constexpr int64_t kOrderWindow = 60;

// "[" at the start of a line would pass for the engine's own "[Order from ...]".
std::string defuse_line(const std::string& line) {
  // Walks the line one Unicode character at a time past leading white space. Only the first
  // non-blank character is looked at, and only a '[' there is swapped, so "  [x]" becomes "  (x]".
  size_t i = 0;
  while (i < line.size()) {
    size_t at = i;
    char32_t c = next_char(line, i);
    if (c == '[') return line.substr(0, at) + "(" + line.substr(at + 1);
    if (!is_unicode_space(c)) break;
  }
  return line;
}

}  // namespace

// Drops times that are 60 or more seconds old: with now = 1000, 940 is dropped and 941 is kept.
// The remaining times keep their order.
void keep_recent_orders(std::vector<int64_t>& times, int64_t now) {
  std::erase_if(times, [now](int64_t t) { return now - t >= kOrderWindow; });
}

std::string order_text(const std::string& joined) {
  std::string out;
  size_t start = 0;
  bool first = true;
  // The loop stops once start reaches the end, so a trailing newline adds no empty last line:
  // "a\n" gives "a", and "" gives "".
  while (start < joined.size()) {
    size_t end = joined.find('\n', start);
    size_t stop = end == std::string::npos ? joined.size() : end;
    // A '\r' just before a '\n' is cut, so CRLF line ends come out as bare '\n'. A last segment
    // with no '\n' keeps any trailing '\r'.
    size_t cut = end != std::string::npos && stop > start && joined[stop - 1] == '\r' ? stop - 1 : stop;
    if (!first) out += "\n";
    out += defuse_line(joined.substr(start, cut - start));
    first = false;
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return out;
}

std::vector<std::string> roster_lines(const std::vector<CrewMember>& crew, const std::string& island_id) {
  std::vector<std::string> out;
  for (const auto& m : crew)
    if (m.island_id == island_id) out.push_back(m.name + " (" + m.role + ", " + m.lane + ")");
  return out;
}

Result<std::string> radio_order(const std::shared_ptr<Hub>& hub, const CrewMember& caller,
                                const std::vector<std::string>& words) {
  const std::string& name = words[1];
  // Placeholder error, so the Result can be filled inside the lock scope and checked after the
  // lock is released.
  Result<std::optional<CrewMember>> found = Error("");
  {
    auto db = hub->lock_db();
    found = db->member_by_name(caller.island_id, name);
  }
  if (!found) return found.error();
  if (!found->has_value()) return Error("Nobody called " + name + " is on this mission.");
  const CrewMember receiver = **found;
  if (receiver.id == caller.id) return Error("That's you.");
  // This is refused before the rate count, so an order to a tripped member does not use up one of
  // the sender's six.
  if (member_tripped(*hub, receiver.id))
    return Error(receiver.name + " is caught in the net. Wait until the commander cuts them down.");
  // The count lives in the sender's session and is read and updated in one hold of the sessions
  // lock. A sender without a session gets "gone".
  auto counted = hub->sessions.with(caller.id, [](Session* s) -> Status {
    if (!s) return Error("gone");
    auto& times = s->order_times;
    const auto now = static_cast<int64_t>(unix_now());
    keep_recent_orders(times, now);
    if (times.size() >= kOrdersPerMinute)
      return Error("Too many orders this minute. Wait for an answer before sending more.");
    times.push_back(now);
    return {};
  });
  if (!counted) return counted.error();
  // choose required at least three words, so the message is words[2] onward and has at least one
  // word.
  const std::string text = order_text(join_words(words.begin() + 2, words.end()));
  // The outgoing order is posted to the sender's feed before the receiver is woken, and that post
  // stays even when wake returns an error.
  post_message(*hub, caller.id, Json{{"kind", "bottle_out"}, {"text", text}, {"to", receiver.name}});
  if (auto st = wake(hub, receiver.id, "[Order from " + caller.name + "] " + text, MessageKind::bottle); !st)
    return st.error();
  return "Order passed to " + receiver.name + ".";
}

Result<std::string> radio_squad(Hub& hub, const CrewMember& caller) {
  Result<std::vector<CrewMember>> crew = Error("");
  {
    auto db = hub.lock_db();
    crew = db->list_crew();
  }
  if (!crew) return crew.error();
  std::string out;
  // Lines are joined with "\n", so a mission with nobody on it gives an empty reply.
  for (const auto& line : roster_lines(*crew, caller.island_id)) out += (out.empty() ? "" : "\n") + line;
  return out;
}

Result<std::string> radio_squad_add(Hub& hub, const CrewMember& caller, const std::string& role) {
  if (!is_squad_leader(caller)) return Error("Only the squad leader brings people onto a mission.");
  std::optional<Role> found;
  std::string names;
  // One pass builds the comma-separated list of every roster name for the error text and also
  // takes the first ASCII case-insensitive name match.
  for (const auto& r : hub.roster.get()) {
    if (!names.empty()) names += ", ";
    names += r.name;
    if (!found && ascii_lower(r.name) == ascii_lower(role)) found = r;
  }
  if (!found) return Error("No one called " + role + " on the roster. Pick from: " + names + ".");
  // Hiring goes through the crew.hire command with the leader's engine and mission. The role's job
  // is passed as the new member's role and its slug as the face.
  auto hired = command(hub, "crew.hire", Json{{"name", found->name},
                                              {"engine", caller.engine},
                                              {"island_id", caller.island_id},
                                              {"lane", found->lane},
                                              {"role", found->job},
                                              {"face", found->slug}});
  if (!hired) return hired.error();
  return found->name + " (" + found->job + ") joined the squad on this mission. Give them work with `pelk todo add` or `pelk order " +
         found->name + " \"...\"`.";
}

}  // namespace pelk
