/*
 * Builds the list of roles that can be hired, preferring a UI pack file over the built-in list.
 * load_roster tries two pack.json files in turn and keeps the first that yields at least one role.
 * parse_pack runs each JSON entry through clean_text and the slug check, and skips a bad or
 * duplicate entry rather than failing the whole pack.
 */
#include "roster/roster.h"

#include "base/json.h"
#include "base/text.h"
#include "base/text_file.h"

namespace pelk {
namespace {

// Only kept roles count: skipped entries do not use up the limit, and reading stops once 12 are
// kept.
constexpr size_t kMaxRoles = 12;

// A slug is 1 to 24 bytes of lowercase ASCII letters, digits, '_' or '-'; "scout" passes, "Scout"
// fails.
bool valid_slug(const std::string& s) {
  if (s.empty() || s.size() > 24) return false;
  for (char c : s)
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-')) return false;
  return true;
}

std::optional<std::string> clean_field(const Json& entry, const char* key, size_t max,
                                       std::string_view extra) {
  auto s = json_string(entry, key);
  if (!s) return std::nullopt;
  return clean_text(*s, max, extra);
}

}  // namespace

Role make_role(std::string name, std::string slug, std::string job, std::string does, std::string lane) {
  return Role{std::move(name), std::move(slug), std::move(job), std::move(does), std::move(lane)};
}

std::vector<Role> builtin_roster() {
  return {
      make_role("Scout", "scout", "Recon", "reads the code and finds things first", "READ"),
      make_role("Gunner", "gunner", "Builder", "builds features and runs the commands", "WRITE"),
      make_role("Watch", "watch", "Reviewer", "reviews changes and runs the tests", "WRITE"),
      make_role("Sapper", "sapper", "Demolitions", "migrations, deploys and risky refactors", "WRITE"),
      make_role("Radio", "radio", "Research", "research, docs and keeping everyone posted", "READ"),
      make_role("Suit", "suit", "Second opinion", "a second opinion from another engine", "READ"),
      make_role("Ranger", "ranger", "Tester", "checks the work really works", "WRITE"),
  };
}

std::optional<std::string> clean_text(std::string_view text, size_t max_chars, std::string_view extra) {
  std::string_view t = trim(text);
  // The limit counts characters, not bytes, so a 24-character name in multi-byte letters still
  // passes.
  if (t.empty() || !valid_utf8(t) || char_count(t) > max_chars) return std::nullopt;
  size_t i = 0;
  while (i < t.size()) {
    char32_t c = next_char(t, i);
    if (c == U' ' || is_unicode_alnum(c)) continue;
    // Only ASCII characters can come from `extra`; any other character that is not a letter or
    // digit, such as a tab, rejects the whole text.
    if (c < 0x80 && extra.find(static_cast<char>(c)) != std::string_view::npos) continue;
    return std::nullopt;
  }
  return std::string(t);
}

std::optional<std::vector<Role>> parse_pack(std::string_view text) {
  auto doc = parse_json(text);
  if (!doc || !doc->is_object()) return std::nullopt;
  auto roster = doc->find("roster");
  if (roster == doc->end() || !roster->is_array()) return std::nullopt;
  std::vector<Role> roles;
  for (const auto& e : *roster) {
    if (roles.size() >= kMaxRoles) break;
    if (!e.is_object()) continue;
    auto boss = e.find("boss");
    // An entry with "boss": true is never hireable; a boss value that is not a boolean is ignored.
    if (boss != e.end() && boss->is_boolean() && boss->get<bool>()) continue;
    auto name = clean_field(e, "name", 24, "-'");
    if (!name) continue;
    auto job = clean_field(e, "job", 32, "-'");
    if (!job) continue;
    auto does = clean_field(e, "does", 90, "-',:.");
    if (!does) continue;
    auto slug = json_string(e, "slug");
    bool taken = false;
    for (const auto& r : roles)
      if (ascii_lower(r.name) == ascii_lower(*name)) taken = true;
    if (taken) continue;
    auto lane = json_string(e, "lane");
    // A missing or invalid slug becomes "temp", and any lane other than exactly "READ" becomes
    // "WRITE".
    roles.push_back(make_role(*name, slug && valid_slug(*slug) ? *slug : "temp", *job, *does,
                              lane && *lane == "READ" ? "READ" : "WRITE"));
  }
  if (roles.empty()) return std::nullopt;
  return roles;
}

std::vector<Role> load_roster(const std::filesystem::path& ui_dir) {
  // A pack that is missing or yields no roles falls through to the next, so jungle is tried before
  // default.
  for (const char* pack : {"jungle", "default"}) {
    auto text = read_text_file(ui_dir / "packs" / pack / "pack.json");
    if (!text) continue;
    if (auto roles = parse_pack(*text)) return *roles;
  }
  return builtin_roster();
}

}  // namespace pelk
