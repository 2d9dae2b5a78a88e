/*
 * Decides whether a tool is signed in from its spec. A listed auth file under the home folder
 * gives "account", then a listed key variable with a value gives "api key", then, for the Gemini
 * CLI only, its ".env" and settings are read. The first check that hits wins; when none does, a
 * spec marked sure that has a file or variable to check gives "none", and anything else gives
 * null.
 */
#include "detect/auth.h"

#include <sys/stat.h>

#include "base/json.h"
#include "base/text.h"
#include "base/text_file.h"

namespace pelk {
namespace {

// stat follows symlinks; a missing path or a directory counts as no file.
bool is_file(const std::string& p) {
  struct stat st;
  return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// The login the Gemini CLI's settings select, if any.
std::optional<std::string> gemini_selected_login(const std::string& home) {
  auto text = read_text_file(home + "/.gemini/settings.json");
  if (!text) return std::nullopt;
  auto j = parse_json(*text);
  if (!j || !j->is_object()) return std::nullopt;
  // The nested security.auth.selectedType is preferred; the top-level selectedAuthType is used
  // when that one is absent or not a string.
  auto sec = j->find("security");
  if (sec != j->end() && sec->is_object()) {
    auto auth = sec->find("auth");
    if (auth != sec->end())
      if (auto t = json_string(*auth, "selectedType")) return t;
  }
  return json_string(*j, "selectedAuthType");
}

// Whether the Gemini CLI's ".env" sets a non-empty key.
bool gemini_env_file_has_key(const std::string& home) {
  auto text = read_text_file(home + "/.gemini/.env");
  if (!text) return false;
  std::string_view rest = *text;
  while (!rest.empty()) {
    size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    // Without a newline the rest becomes empty, so a last line with no newline is still checked
    // and then the loop ends.
    rest = nl == std::string_view::npos ? std::string_view{} : rest.substr(nl + 1);
    line = trim(line);
    while (line.substr(0, 7) == "export ") line.remove_prefix(7);
    // Any number of "export " prefixes is removed first, then the line is trimmed again, so
    // "export   GEMINI_API_KEY=x" still matches.
    line = trim(line);
    for (std::string_view key : {"GEMINI_API_KEY=", "GOOGLE_API_KEY="}) {
      if (line.substr(0, key.size()) != key) continue;
      // Quotes are stripped from both ends, so KEY="" or KEY='' counts as empty, while KEY="abc"
      // leaves abc and counts as a key.
      std::string_view v = trim(line.substr(key.size()));
      while (!v.empty() && (v.front() == '"' || v.front() == '\'')) v.remove_prefix(1);
      while (!v.empty() && (v.back() == '"' || v.back() == '\'')) v.remove_suffix(1);
      if (!v.empty()) return true;
    }
  }
  return false;
}

}  // namespace

std::optional<std::string> auth_status(const Spec& spec, const std::optional<std::string>& home,
                                       const EnvMap& env) {
  // Files come before variables, so a tool with both an auth file and a key reports "account".
  if (home)
    for (const auto& f : spec.auth_files)
      if (is_file(*home + "/" + f)) return "account";
  for (const auto& v : spec.auth_env)
    if (env_has_value(env, v)) return "api key";
  if (spec.id == "gemini" && home) {
    auto login = gemini_selected_login(*home);
    if (gemini_env_file_has_key(*home)) return "api key";
    // A login such as "gemini-api-key" that names a key login, with no key found in the variables
    // or ".env", gives "key missing".
    if (login && login->find("api-key") != std::string::npos) return "key missing";
  }
  // A sure spec that has nothing to check still gives null, not "none".
  if (spec.sure && (!spec.auth_files.empty() || !spec.auth_env.empty())) return "none";
  return std::nullopt;
}

}  // namespace pelk
