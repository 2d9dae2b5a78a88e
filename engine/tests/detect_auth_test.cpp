/*
 * Checks auth_status, which takes a Spec, an optional home folder and an environment map and
 * answers "account" when a listed credential file exists, "api key" when a listed key variable is
 * non-empty, "none" when neither holds, or nullopt when it draws no conclusion. The first test
 * shares one home folder across a table of built-in specs and one bare user spec. The second
 * builds a fresh home per case for the extra settings and .env rule of the "gemini" spec.
 */
#include <gtest/gtest.h>

#include "detect/auth.h"
#include "detect/load_specs.h"
#include "detect_fixture.h"

namespace pelk {
namespace {

using testing::TempDir;

// An unknown id records a failure but still returns an empty Spec, so the remaining cases keep
// running.
Spec builtin(const std::string& id) {
  for (auto& s : builtin_specs())
    if (s.id == id) return s;
  ADD_FAILURE() << "no built-in " << id;
  return {};
}

using State = std::optional<std::string>;

TEST(AuthStatus, FilesThenKeysThenConclusiveness) {
  TempDir home;
  home.write(".codex/auth.json", "{}");
  // A folder at the credential path must not count, which is why the "claude" case with no key
  // expects "none".
  std::filesystem::create_directories(home.path() / ".claude/.credentials.json");  // a folder
  home.write(".qwen/real.json", "{}");
  std::filesystem::create_directories(home.path() / ".qwen");
  // The credential name is a symlink to real.json, so the "qwen" case checks that a linked file
  // counts.
  std::filesystem::create_symlink(home.path() / ".qwen/real.json", home.path() / ".qwen/oauth_creds.json");
  // Although sure is true, a spec that lists no files and no keys yields nullopt, not "none".
  Spec user;  // an "engines.json" entry with nothing to check
  user.id = "mine";
  user.sure = true;
  struct Case {
    std::string what;
    Spec spec;
    bool with_home;
    EnvMap env;
    State want;
  } cases[] = {
      {"credential file", builtin("codex"), true, {}, "account"},
      {"file wins over a key", builtin("codex"), true, {{"OPENAI_API_KEY", "k"}}, "account"},
      {"linked credential file", builtin("qwen"), true, {}, "account"},
      {"credential path is a folder", builtin("claude"), true, {}, "none"},
      {"second key variable", builtin("claude"), true, {{"CLAUDE_CODE_OAUTH_TOKEN", "t"}}, "api key"},
      {"empty key not counted", builtin("claude"), true, {{"ANTHROPIC_API_KEY", ""}}, "none"},
      {"no home: files not looked at", builtin("codex"), false, {}, "none"},
      {"no home: keys still count", builtin("codex"), false, {{"CODEX_API_KEY", "k"}}, "api key"},
      {"not conclusive", builtin("opencode"), true, {}, std::nullopt},
      {"not conclusive, key set", builtin("goose"), true, {{"GROQ_API_KEY", "g"}}, "api key"},
      {"key only, none set", builtin("amp"), true, {}, "none"},
      {"nothing to check", user, true, {}, std::nullopt},
  };
  for (const auto& c : cases) {
    // Without a home the file checks are skipped entirely, but key variables still decide.
    auto home_arg = c.with_home ? std::optional<std::string>(home.str()) : std::nullopt;
    EXPECT_EQ(auth_status(c.spec, home_arg, c.env), c.want) << c.what;
  }
}

// In the .env cases, comment lines, stray spaces, a repeated export, quotes and a trailing CR are
// all stripped. The variable name must still match in upper case, and a bare name or a quotes-only
// value is no key. The nested security.auth.selectedType outranks the top-level selectedAuthType
// unless it is not a string.
TEST(AuthStatus, GeminiSettingsAndKeyFile) {
  const std::string api = R"({"security":{"auth":{"selectedType":"gemini-api-key"}}})";
  struct Case {
    std::string what;
    std::optional<std::string> settings;
    std::optional<std::string> env_file;
    EnvMap env;
    State want;
  } cases[] = {
      {"exported quoted key", api, "# mine\r\n  export export GEMINI_API_KEY= \"abc\" \r\n", {}, "api key"},
      {"export then spaces", api, "export   GEMINI_API_KEY=abc", {}, "api key"},
      {"google key, single quotes", api, "GOOGLE_API_KEY='x'\n", {}, "api key"},
      {"key of only quotes", api, "GEMINI_API_KEY=\"\"\n", {}, "key missing"},
      {"key name in lower case", api, "gemini_api_key=abc\n", {}, "key missing"},
      {"another variable", api, "OTHER=1\nGEMINI_API_KEY\n", {}, "key missing"},
      {"no key file", api, std::nullopt, {}, "key missing"},
      {"key file without settings", std::nullopt, "GEMINI_API_KEY=k", {}, "api key"},
      {"top-level selection", R"({"selectedAuthType":"gemini-api-key"})", std::nullopt, {}, "key missing"},
      {"nested selection decides",
       R"({"security":{"auth":{"selectedType":"oauth-personal"}},"selectedAuthType":"gemini-api-key"})",
       std::nullopt,
       {},
       "none"},
      {"nested not text, top-level used",
       R"({"security":{"auth":{"selectedType":7}},"selectedAuthType":"gemini-api-key"})",
       std::nullopt,
       {},
       "key missing"},
      {"other login", R"({"selectedAuthType":"oauth-personal"})", std::nullopt, {}, "none"},
      {"settings not JSON", "{nope", std::nullopt, {}, "none"},
      {"key variable first", api, std::nullopt, {{"GOOGLE_API_KEY", "v"}}, "api key"},
  };
  for (const auto& c : cases) {
    // A fresh home per case keeps the files of one case out of the next.
    TempDir home;
    if (c.settings) home.write(".gemini/settings.json", *c.settings);
    if (c.env_file) home.write(".gemini/.env", *c.env_file);
    EXPECT_EQ(auth_status(builtin("gemini"), home.str(), c.env), c.want) << c.what;
  }
  // Without a home folder the Gemini CLI's files are not read at all.
  TempDir home;
  home.write(".gemini/.env", "GEMINI_API_KEY=k");
  EXPECT_EQ(auth_status(builtin("gemini"), std::nullopt, {}), "none");
  // The rule belongs to the Gemini CLI alone.
  home.write(".gemini/settings.json", api);
  // The same files under a real home leave the "qwen" spec at "none".
  EXPECT_EQ(auth_status(builtin("qwen"), home.str(), {}), "none");
}

}  // namespace
}  // namespace pelk
