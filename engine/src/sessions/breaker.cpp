/*
 * Handles a member stuck repeating the same failing tool call. failure_signature turns a tool name
 * and an error into a normalized key, so repeats that differ only in numbers, case or spacing
 * compare equal. When the quote_log setting is "1", breaker_hit scores mission-log mistakes by how
 * many of the error's words they contain. It then strikes the chosen entry, raises a breaker need,
 * posts a chat message and sets the member held. The db lock is held only in short blocks,
 * released before events go out.
 */
#include "sessions/breaker.h"

#include <unicode/unistr.h>

#include "base/json.h"
#include "base/text.h"
#include "db/queries.h"
#include "hub/hub.h"
#include "hub/member_state.h"
#include "hub/needs.h"
#include "sessions/chat.h"

namespace pelk {
namespace {

std::string lower_char(char32_t c) {
  std::string out;
  // ICU full case mapping can turn one code point into more than one.
  icu::UnicodeString(static_cast<UChar32>(c)).toLower().toUTF8String(out);
  return out;
}

std::string lower_text(std::string_view s) {
  std::string out;
  icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), static_cast<int32_t>(s.size()))).toLower().toUTF8String(out);
  return out;
}

// The error's words for matching: lower case, split at every character that
// is not a letter or digit, pieces of at least 4 bytes.
std::vector<std::string> error_words(std::string_view error) {
  std::string low = lower_text(error);
  std::vector<std::string> words;
  std::string cur;
  size_t i = 0;
  while (i < low.size()) {
    size_t start = i;
    char32_t c = next_char(low, i);
    // Word bytes are copied from the lower-cased UTF-8, so every byte of a multi-byte letter
    // counts toward the 4-byte minimum. Example: "No such file: x.py" gives "such" and "file".
    if (is_unicode_alnum(c)) {
      cur.append(low, start, i - start);
    } else {
      if (cur.size() >= 4) words.push_back(cur);
      cur.clear();
    }
  }
  if (cur.size() >= 4) words.push_back(cur);
  return words;
}

struct Quote {
  int64_t id = 0;
  std::string text;
};

// REQUIRES: db lock held.
std::optional<Quote> find_quote(Db& db, const std::string& mission, std::string_view error) {
  auto words = error_words(error);
  auto log = db.list_log();
  if (!log.ok()) return std::nullopt;
  std::optional<Quote> best;
  size_t best_score = 0;
  for (const Json& e : *log) {
    // Only mistake entries count. An entry without an island id matches any mission, and one with
    // a different island id is skipped.
    if (json_string(e, "kind") != std::optional<std::string>("mistake")) continue;
    auto island = json_string(e, "island_id");
    if (island && *island != mission) continue;
    std::string text = json_string(e, "title").value_or("") + " " + json_string(e, "detail").value_or("");
    std::string low = lower_text(text);
    size_t score = 0;
    // The score counts the error words found as substrings anywhere in the entry. A word that
    // repeats in the error adds once for each repeat.
    for (auto& w : words) score += low.find(w) != std::string::npos;
    // The comparison is strictly greater, so ties keep the earliest entry in log order. An entry
    // scoring 0 is never chosen, so an error with no words gets no quote.
    if (score > best_score) {
      best_score = score;
      // An entry without an integer id is quoted with id 0.
      int64_t id = e.contains("id") && e["id"].is_number_integer() ? e["id"].get<int64_t>() : 0;
      best = Quote{id, std::string(trim(text))};
    }
  }
  return best;
}

}  // namespace

std::string failure_signature(std::string_view tool, std::string_view error) {
  std::string sig(tool);
  sig += ':';
  size_t i = 0, read = 0;
  bool prev_digit = false;
  // At most 400 code points of the error are read, and the 179-byte cut below can stop the loop
  // sooner.
  while (i < error.size() && read < 400) {
    char32_t c = next_char(error, i);
    ++read;
    bool digit = c >= '0' && c <= '9';
    if (digit) {
      if (!prev_digit) sig += '#';
    } else {
      sig += lower_char(c);
    }
    prev_digit = digit;
    // The tool name counts toward the 179 bytes, and the cut can fall in the middle of the error.
    if (sig.size() > 179) break;
  }
  // Fold white space: split at Unicode white space, join with single spaces.
  std::string out;
  size_t j = 0;
  bool pending_space = false;
  while (j < sig.size()) {
    size_t start = j;
    char32_t c = next_char(sig, j);
    if (is_unicode_space(c)) {
      // A space is written only before the next non-space character, so leading and trailing white
      // space drops out.
      pending_space = !out.empty();
      continue;
    }
    if (pending_space) out += ' ';
    pending_space = false;
    out.append(sig, start, j - start);
  }
  return out;
}

void breaker_hit(Hub& hub, const std::string& member_id, const std::string& tool, const std::string& error) {
  std::optional<CrewMember> member;
  std::optional<Quote> quote;
  bool unreadable = false;
  {
    auto db = hub.lock_db();
    auto m = db->get_member(member_id);
    unreadable = !m.ok();
    if (m.ok() && *m) member = **m;
    // find_quote needs the db lock, so it runs in the same block as the member read.
    if (member && db->get_setting("quote_log") == std::optional<std::string>("1"))
      quote = find_quote(*db, member->island_id, error);
  }
  // A member that is gone is left alone; one that cannot be read is still
  // held, so the commander has a need to answer.
  if (!member && !unreadable) return;
  std::string text;
  if (quote) {
    {
      auto db = hub.lock_db();
      (void)add_log_strike(*db, quote->id);
    }
    // emit_log runs after the strike's lock block has closed.
    hub.emit_log();
    text = "Same failure three times: " + shorten(error, 140) + ". The log says: \"" + quote->text + "\"";
  } else {
    text = "Same failure three times with " + tool + ": " + shorten(error, 180);
  }
  // A member that cannot be read gets the need and the held state, but no name and no chat
  // message.
  std::string name = member ? member->name : "A squad member";
  {
    Need n;
    n.crew_id = member_id;
    n.kind = NeedKind::breaker;
    n.title = name + " is caught in the net";
    n.detail = text;
    // fetch_add gives each need a distinct id, even when hits happen at the same time.
    n.id = hub.next_need_id.fetch_add(1);
    hub.needs.push(std::move(n));
  }
  if (member) post_message(hub, member_id, Json{{"kind", "breaker"}, {"quote", quote ? Json(quote->text) : Json(nullptr)}, {"text", text}});
  set_member_state(hub, member_id, MemberStatus::held, StationLabel{"brig", "caught in the net"});
  emit_needs(hub);
}

}  // namespace pelk
