/*
 * Builds, stores and reads back a squad member's grants, and turns stored rows into the
 * commander's grant list. serialize writes one of two compact JSON forms, and parse accepts only
 * those forms. deserialize and parse_grants wrap parse: one for callers that want an error, one
 * that drops unreadable entries. describe_grant phrases a Command by the prefix of its text, and
 * grant_entries uses it for each row.
 */
#include "lanes/grant.h"

#include "base/json.h"
#include "base/text.h"

namespace pelk {

Grant Grant::write() { return Grant{Kind::Write, {}}; }

Grant Grant::command(std::string text) { return Grant{Kind::Command, std::move(text)}; }

Result<std::string> Grant::serialize() const {
  if (kind == Kind::Write) return std::string("\"Write\"");
  // A text that is not UTF-8 would be stored altered and never read back equal.
  if (!valid_utf8(text)) return Error("The grant's text is not valid UTF-8.");
  Json j = Json::object();
  j["Command"] = text;
  return dump_json(j);
}

std::optional<Grant> Grant::parse(std::string_view stored) {
  std::optional<Json> j = parse_json(stored);
  if (!j) return std::nullopt;
  if (j->is_string()) {
    if (j->get_ref<const std::string&>() == "Write") return write();
    return std::nullopt;
  }
  // An object with a second key, or a Command that is not a string, is no grant:
  // {"Command":"ls","x":1} gives none.
  if (j->is_object() && j->size() == 1) {
    auto it = j->find("Command");
    if (it != j->end() && it->is_string()) return command(it->get<std::string>());
  }
  return std::nullopt;
}

Result<Grant> Grant::deserialize(std::string_view stored) {
  if (std::optional<Grant> g = parse(stored)) return std::move(*g);
  return Error("That text is not a stored grant.");
}

bool Grant::operator==(const Grant& other) const {
  if (kind != other.kind) return false;
  // A Write grant's text plays no part, so any two Write grants are equal.
  return kind == Kind::Write || text == other.text;
}

std::vector<Grant> parse_grants(const std::vector<std::string>& stored) {
  std::vector<Grant> out;
  out.reserve(stored.size());
  for (const auto& s : stored) {
    if (auto g = Grant::parse(s)) out.push_back(std::move(*g));
  }
  return out;
}

bool grants_contain(const std::vector<Grant>& grants, const Grant& grant) {
  for (const auto& g : grants) {
    if (g == grant) return true;
  }
  return false;
}

std::string describe_grant(const Grant& grant) {
  if (grant.kind == Grant::Kind::Write) return "Edit files in the mission";
  std::string_view t = grant.text;
  auto rest = [&](size_t n) { return std::string(t.substr(n)); };
  if (t.size() >= 4) {
    if (t.starts_with("web:")) return "Fetch pages from " + rest(4);
    if (t.size() > 4) {
      if (t.starts_with("read:")) return "Read " + rest(5);
      if (t.starts_with("exact:")) return "Run exactly `" + rest(6) + "`";
      if (t.starts_with("rigging:")) return "Run `" + rest(8) + "` (touches agent settings)";
      if (t.starts_with("tool:")) return "Use the tool " + rest(5);
    }
  }
  // A text with no known prefix covers any command that begins with it: "git" reads "Run any `git
  // ...` command".
  return "Run any `" + std::string(t) + " ...` command";
}

Json grant_entries(const std::vector<GrantRow>& rows) {
  Json out = Json::array();
  for (const auto& row : rows) {
    Json e = Json::object();
    e["crew_id"] = row.crew_id;
    e["mission"] = row.mission ? Json(*row.mission) : Json(nullptr);
    e["name"] = row.name;
    e["raw"] = row.grant_json;
    std::optional<Grant> g = Grant::parse(row.grant_json);
    // A row whose stored text does not parse is still listed, described by its raw text, so the
    // list never fails.
    e["what"] = g ? describe_grant(*g) : row.grant_json;
    out.push_back(std::move(e));
  }
  return out;
}

}  // namespace pelk
