/*
 * Builds the engine list from the built-in specs plus "engines.json". The file is checked in two
 * passes. First its shape: valid UTF-8, JSON with no entry repeating a key, a top-level array, and
 * every entry readable; any failure here drops the whole file. Then each entry is checked against
 * the naming and id rules, and an entry that fails is left out on its own. Reasons go into an
 * optional SkippedSpec list, which skipped_specs and unknown_engine_sentence get by loading the
 * file again.
 */
#include "detect/load_specs.h"

#include <set>

#include "base/json.h"
#include "base/text.h"
#include "base/text_file.h"

namespace pelk {
namespace {

// An entry's fields as written, before the acceptance rules.
struct RawEntry {
  std::string id, name, bin, site;
  std::vector<std::string> auth_files, auth_env;
  // An entry that omits "sure" counts as sure.
  bool sure = true;
};

bool read_string(const Json& v, std::string& out) {
  if (!v.is_string()) return false;
  out = v.get<std::string>();
  return true;
}

// On a non-string element it returns false after keeping the earlier ones; the caller then drops
// the whole entry.
bool read_strings(const Json& v, std::vector<std::string>& out) {
  if (!v.is_array()) return false;
  for (const auto& e : v) {
    if (!e.is_string()) return false;
    out.push_back(e.get<std::string>());
  }
  return true;
}

bool read_bool(const Json& v, bool& out) {
  if (!v.is_boolean()) return false;
  out = v.get<bool>();
  return true;
}

// Reads field `i` (in table order) from `v`; false when it has the wrong type.
bool read_field(size_t i, const Json& v, RawEntry& e) {
  // The cases follow kFields order; the default case is index 6, "sure", because callers never
  // pass an index past kFieldCount - 1.
  switch (i) {
    case 0:
      return read_string(v, e.id);
    case 1:
      return read_string(v, e.name);
    case 2:
      return read_string(v, e.bin);
    case 3:
      return read_string(v, e.site);
    case 4:
      return read_strings(v, e.auth_files);
    case 5:
      return read_strings(v, e.auth_env);
    default:
      return read_bool(v, e.sure);
  }
}

// The first kRequired fields (id, name, bin) must be present; kFieldCount must match the length of
// kFields and the cases of read_field.
constexpr const char* kFields[] = {"id", "name", "bin", "site", "auth_files", "auth_env", "sure"};
constexpr size_t kFieldCount = 7;
constexpr size_t kRequired = 3;

// One entry, object or positional array; none when it breaks the file's shape.
std::optional<RawEntry> read_entry(const Json& j) {
  RawEntry e;
  // Object fields are found by name, and unknown keys are ignored.
  if (j.is_object()) {
    for (size_t i = 0; i < kFieldCount; ++i) {
      auto it = j.find(kFields[i]);
      if (it == j.end()) {
        if (i < kRequired) return std::nullopt;
        continue;
      }
      if (!read_field(i, *it, e)) return std::nullopt;
    }
    return e;
  }
  if (j.is_array()) {
    // A positional entry has 3 to 7 items in kFields order, such as ["x", "X", "xbin"]; a later
    // field can only be given together with every field before it.
    if (j.size() < kRequired || j.size() > kFieldCount) return std::nullopt;
    for (size_t i = 0; i < j.size(); ++i)
      if (!read_field(i, j[i], e)) return std::nullopt;
    return e;
  }
  return std::nullopt;
}

bool ascii_alnum(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// 1 to 40 bytes of ASCII letters, digits, ".", "_", "-", not starting with ".".
bool valid_name_token(const std::string& s) {
  // The length limit counts bytes.
  if (s.empty() || s.size() > 40 || s[0] == '.') return false;
  for (unsigned char c : s)
    if (!(ascii_alnum(c) || c == '.' || c == '_' || c == '-')) return false;
  return true;
}

bool valid_var_name(const std::string& s) {
  for (unsigned char c : s)
    if (!(ascii_alnum(c) || c == '_')) return false;
  return true;
}

// Any ".." in the path is refused, even inside a name such as "a..b", as is an absolute path.
bool safe_relative(const std::string& f) {
  return f.find("..") == std::string::npos && !std::filesystem::path(f).is_absolute();
}

// Parses JSON and refuses an entry object that repeats one of its keys.
std::optional<Json> parse_without_repeated_keys(std::string_view text) {
  // This is a stack of key sets, one for each object still being parsed.
  std::vector<std::set<std::string>> open;  // keys seen, per open object
  bool repeated = false;
  Json::parser_callback_t cb = [&](int, Json::parse_event_t ev, Json& parsed) {
    switch (ev) {
      case Json::parse_event_t::object_start:
        open.emplace_back();
        break;
      case Json::parse_event_t::object_end:
        if (!open.empty()) open.pop_back();
        break;
      // Only keys at depth one are checked, which are the entry objects when the top level is an
      // array; a repeat inside a nested object is allowed.
      case Json::parse_event_t::key:
        // Entries are the objects directly inside the top-level array.
        if (open.size() == 1 && !open.back().insert(parsed.get<std::string>()).second) repeated = true;
        break;
      default:
        break;
    }
    return true;
  };
  // With exceptions off, invalid JSON gives a discarded value instead of throwing; the callback
  // returns true, so every parsed value is kept.
  Json j = Json::parse(text.begin(), text.end(), cb, false);
  if (j.is_discarded() || repeated) return std::nullopt;
  return j;
}

// Why an entry is left out, or none when it is used; `ids` holds the ids
// taken so far.
std::optional<std::string> entry_fault(const RawEntry& e, const std::set<std::string>& ids,
                                       const std::set<std::string>& builtin) {
  // The order of the checks decides which reason is shown: a bin of "/usr/bin/x" gets the path
  // message, not the token one.
  if (!valid_name_token(e.id))
    return "its id must be 1 to 40 ASCII letters, digits, dots, dashes or underscores, not starting with a dot";
  if (e.bin.find_first_of("/\\") != std::string::npos)
    return "its bin is a path; give the program's name, which is looked up on PATH";
  if (!valid_name_token(e.bin))
    return "its bin must be a program name of 1 to 40 ASCII letters, digits, dots, dashes or underscores, not "
           "starting with a dot";
  if (trim(e.name).empty()) return "its name is empty";
  // Built-in ids always win. ids holds only accepted entries, so of two entries with one id the
  // first that passes is used, and a rejected entry does not block a later one.
  if (builtin.count(e.id)) return "a built-in engine has that id";
  if (ids.count(e.id)) return "an earlier entry has the same id";
  return std::nullopt;
}

// Why the whole file is not read, or none when its shape is right.
std::optional<std::string> file_fault(std::string_view text, std::optional<Json>& doc) {
  if (!valid_utf8(text)) return "it isn't valid UTF-8";
  doc = parse_without_repeated_keys(text);
  if (!doc) return "it isn't valid JSON, or an entry repeats a key";
  if (!doc->is_array()) return "it isn't a list of entries";
  return std::nullopt;
}

}  // namespace

std::optional<std::vector<Spec>> parse_engines_json(std::string_view text, const std::vector<Spec>& taken,
                                                    std::vector<SkippedSpec>* skipped) {
  auto whole_file = [&](std::string why) -> std::optional<std::vector<Spec>> {
    // A whole-file reason is recorded with an empty id, which is how unknown_engine_sentence tells
    // it apart.
    if (skipped) skipped->push_back({"", "engines.json isn't read: " + why});
    return std::nullopt;
  };
  std::optional<Json> doc;
  if (auto why = file_fault(text, doc)) return whole_file(*why);
  std::vector<RawEntry> raw;
  for (const auto& j : *doc) {
    auto e = read_entry(j);
    // One unreadable entry drops the whole file. The count is 1-based, so a bad third entry reads
    // "entry 3".
    if (!e)
      return whole_file("entry " + std::to_string(raw.size() + 1) +
                        " lacks id, name or bin, or has a field of the wrong type");
    raw.push_back(std::move(*e));
  }
  std::set<std::string> builtin, ids;
  for (const auto& s : taken) builtin.insert(s.id);
  std::vector<Spec> out;
  for (auto& e : raw) {
    if (auto why = entry_fault(e, ids, builtin)) {
      if (skipped) skipped->push_back({e.id, *why});
      continue;
    }
    ids.insert(e.id);
    Spec s;
    s.id = std::move(e.id);
    // The display name is cut by first_chars to 40.
    s.name = first_chars(e.name, 40);
    s.bin = std::move(e.bin);
    s.site = e.site.rfind("https://", 0) == 0 ? e.site : "";
    // Unsafe auth files and bad variable names are dropped silently, with no SkippedSpec.
    for (auto& f : e.auth_files)
      if (safe_relative(f)) s.auth_files.push_back(std::move(f));
    for (auto& v : e.auth_env)
      if (valid_var_name(v)) s.auth_env.push_back(std::move(v));
    s.sure = e.sure;
    out.push_back(std::move(s));
  }
  return out;
}

std::vector<Spec> load_specs(const std::filesystem::path& data_dir, std::vector<SkippedSpec>* skipped) {
  std::vector<Spec> specs = builtin_specs();
  const auto file = data_dir / "engines.json";
  auto text = read_text_file(file);
  if (!text) {
    std::error_code ec;
    // A file that is missing adds no reason; one that exists but cannot be read does. The
    // error_code overload does not throw.
    if (skipped && std::filesystem::exists(file, ec))
      skipped->push_back({"", "engines.json isn't read: it can't be opened, or it isn't valid UTF-8"});
    return specs;
  }
  // When the file as a whole is unusable, only the built-in specs are returned.
  if (auto extra = parse_engines_json(*text, specs, skipped))
    for (auto& s : *extra) specs.push_back(std::move(s));
  return specs;
}

std::vector<SkippedSpec> skipped_specs(const std::filesystem::path& data_dir) {
  std::vector<SkippedSpec> skipped;
  load_specs(data_dir, &skipped);
  return skipped;
}

std::string unknown_engine_sentence(const std::filesystem::path& data_dir, const std::string& engine) {
  for (const auto& s : skipped_specs(data_dir)) {
    // A whole-file reason only ever appears alone, because it is recorded before any entry is
    // checked; so the first match here is the right reason.
    if (s.id.empty()) return "Unknown engine " + engine + ". " + s.why + ".";
    if (s.id == engine) return "The engines.json entry " + engine + " isn't used: " + s.why + ".";
  }
  return "Unknown engine " + engine + ". Add it to engines.json to use it.";
}

}  // namespace pelk
