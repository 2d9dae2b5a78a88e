/*
 * Checks the spec table and the engines.json loader. builtin_specs gives twelve fixed engines,
 * load_specs returns them followed by the usable entries of the folder's engines.json, and
 * skipped_specs names each entry left out with its reason. A fault in one entry drops only that
 * entry, while a fault in the file's structure, types or encoding makes the loader ignore the
 * whole file. The last test covers find_in_path and find_program, which look a program up on a
 * PATH string.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "base/find_program.h"
#include "detect/env.h"
#include "detect/load_specs.h"
#include "detect_fixture.h"

namespace pelk {
namespace {

using testing::TempDir;

// Reduces specs to their ids so that whole lists compare in one assertion.
std::vector<std::string> ids_of(const std::vector<Spec>& specs) {
  std::vector<std::string> ids;
  for (const auto& s : specs) ids.push_back(s.id);
  return ids;
}

// The table order, which load_specs keeps ahead of any user entries.
const std::vector<std::string> kBuiltinIds = {"claude",       "codex",   "gemini", "opencode",
                                              "cursor-agent", "aider",   "qwen",   "amp",
                                              "goose",        "copilot", "kimi",   "grok"};

TEST(Specs, BuiltinTable) {
  auto specs = builtin_specs();
  EXPECT_EQ(ids_of(specs), kBuiltinIds);
  for (const auto& s : specs) {
    // Every built-in's program name equals its id.
    EXPECT_EQ(s.bin, s.id);
    EXPECT_EQ(s.site.rfind("https://", 0), 0u) << s.id;
    // Only "opencode" and "goose" are marked not sure.
    EXPECT_EQ(s.sure, s.id != "opencode" && s.id != "goose") << s.id;
  }
  EXPECT_EQ(specs[0].name, "Claude Code");
  EXPECT_EQ(specs[0].auth_files, std::vector<std::string>{".claude/.credentials.json"});
  EXPECT_EQ(specs[0].auth_env, (std::vector<std::string>{"ANTHROPIC_API_KEY", "CLAUDE_CODE_OAUTH_TOKEN"}));
  EXPECT_EQ(specs[2].auth_env,
            (std::vector<std::string>{"GEMINI_API_KEY", "GOOGLE_API_KEY", "GOOGLE_APPLICATION_CREDENTIALS"}));
  EXPECT_TRUE(specs[4].auth_files.empty());
  // The "aider" spec counts any provider key, so its list is provider_keys itself.
  EXPECT_EQ(specs[5].auth_env, provider_keys());
  EXPECT_EQ(specs[8].auth_files, std::vector<std::string>{".config/goose/config.yaml"});
  EXPECT_EQ(specs[9].auth_env,
            (std::vector<std::string>{"COPILOT_GITHUB_TOKEN", "GH_TOKEN", "GITHUB_TOKEN"}));
  EXPECT_EQ(specs[11].auth_env, (std::vector<std::string>{"GROK_API_KEY", "XAI_API_KEY"}));
  EXPECT_EQ(provider_keys().front(), "ANTHROPIC_API_KEY");
  EXPECT_EQ(provider_keys().back(), "XAI_API_KEY");
}

TEST(Specs, NoFileGivesTheBuiltins) {
  TempDir d;
  EXPECT_EQ(ids_of(load_specs(d.path())), kBuiltinIds);
  // A missing file and a missing folder both fall back to the built-ins.
  EXPECT_EQ(ids_of(load_specs(d.path() / "missing")), kBuiltinIds);
  // An engines.json that is a folder is treated like no file at all.
  std::filesystem::create_directory(d.path() / "engines.json");  // a folder, not a file
  EXPECT_EQ(ids_of(load_specs(d.path())), kBuiltinIds);
}

// Each case is a whole "engines.json"; `added` is the ids after the built-ins.
TEST(Specs, EnginesFileRules) {
  // Entries may be objects or positional arrays of three to seven items, starting with id, name
  // and bin. Ids of up to 40 bytes pass, while an empty id, a leading dot or a space drops the
  // entry. So does a bin with a slash or a leading dot, a name made only of spaces (Unicode spaces
  // included), or a built-in or already used id, where the first entry is kept.
  const std::string id40(40, 'a'), id41(41, 'b');
  struct Case {
    std::string what;
    std::string file;
    std::vector<std::string> added;
  } cases[] = {
      {"one entry", R"([{"id":"x","name":"X","bin":"x"}])", {"x"}},
      {"positional entry", R"([["p","P","pbin"]])", {"p"}},
      {"positional, all seven", R"([["p","P","p","https://p.io",["a"],["B"],false]])", {"p"}},
      {"file order kept", R"([{"id":"b","name":"B","bin":"b"},{"id":"a","name":"A","bin":"a"}])", {"b", "a"}},
      {"unknown keys ignored", R"([{"id":"x","name":"X","bin":"x","extra":{"deep":[1]}}])", {"x"}},
      {"built-in id dropped",
       R"([{"id":"claude","name":"Mine","bin":"mine"},{"id":"y","name":"Y","bin":"y"}])",
       {"y"}},
      {"first of two ids wins",
       R"([{"id":"d","name":"One","bin":"d1"},{"id":"d","name":"Two","bin":"d2"}])",
       {"d"}},
      {"id of 40 bytes", "[{\"id\":\"" + id40 + "\",\"name\":\"N\",\"bin\":\"n\"}]", {id40}},
      {"id of 41 bytes", "[{\"id\":\"" + id41 + "\",\"name\":\"N\",\"bin\":\"n\"}]", {}},
      {"id with a dot first", R"([{"id":".x","name":"N","bin":"n"}])", {}},
      {"id with a space", R"([{"id":"a b","name":"N","bin":"n"}])", {}},
      {"id with dot, dash, underscore", R"([{"id":"a.b-c_d","name":"N","bin":"n"}])", {"a.b-c_d"}},
      {"id empty", R"([{"id":"","name":"N","bin":"n"}])", {}},
      {"bin with a slash", R"([{"id":"s","name":"N","bin":"../s"}])", {}},
      {"bin with a dot first", R"([{"id":"s","name":"N","bin":".s"}])", {}},
      {"name of spaces", R"([{"id":"s","name":"   ","bin":"s"}])", {}},
      {"name of Unicode spaces", "[{\"id\":\"s\",\"name\":\"\u3000\u00a0\",\"bin\":\"s\"}]", {}},
      // Whole file ignored:
      {"not JSON", "[{", {}},
      {"trailing character", R"([{"id":"x","name":"X","bin":"x"}]x)", {}},
      {"not an array", R"({"id":"x","name":"X","bin":"x"})", {}},
      {"site null", R"([{"id":"x","name":"X","bin":"x"},{"id":"y","name":"Y","bin":"y","site":null}])", {}},
      {"name missing", R"([{"id":"x","name":"X","bin":"x"},{"id":"y","bin":"y"}])", {}},
      {"sure as a string", R"([{"id":"x","name":"X","bin":"x","sure":"yes"}])", {}},
      {"auth_files not strings", R"([{"id":"x","name":"X","bin":"x","auth_files":[1]}])", {}},
      {"auth_env a string", R"([{"id":"x","name":"X","bin":"x","auth_env":"K"}])", {}},
      {"repeated key", R"([{"id":"x","name":"X","bin":"x","id":"z"}])", {}},
      {"repeated ignored key", R"([{"id":"x","name":"X","bin":"x","note":1,"note":2}])", {}},
      {"entry a number", R"([{"id":"x","name":"X","bin":"x"},7])", {}},
      {"positional too short", R"([["p","P"]])", {}},
      {"positional too long", R"([["p","P","p","",[],[],true,1]])", {}},
      {"invalid UTF-8", "[{\"id\":\"x\",\"name\":\"\xff\",\"bin\":\"x\"}]", {}},
      {"empty array", "[]", {}},
  };
  // Each case writes a fresh file, and the wanted ids are the built-ins followed by added. From
  // "not JSON" on, every case makes the loader ignore the whole file, so nothing is added even
  // where other entries are valid.
  for (const auto& c : cases) {
    TempDir d;
    d.write("engines.json", c.file);
    auto specs = load_specs(d.path());
    auto want = kBuiltinIds;
    want.insert(want.end(), c.added.begin(), c.added.end());
    EXPECT_EQ(ids_of(specs), want) << c.what;
  }
}

// Each entry left out is named with its reason, in file order; the entries
// used are not named.
TEST(Specs, EnginesFileSaysWhyAnEntryIsLeftOut) {
  // Per-entry reasons come in file order. A backslash in bin counts as a path, a non-ASCII bin is
  // not a program name, and of the two entries with id "ok" only the second is named. A whole-file
  // failure is a single entry with an empty id, and its reason numbers entries from 1.
  struct Case {
    std::string what;
    std::string file;
    std::vector<std::pair<std::string, std::string>> skipped;  // id, start of the reason
  } cases[] = {
      {"all used", R"([{"id":"x","name":"X","bin":"x"}])", {}},
      {"entries left out",
       R"([{"id":"a b","name":"N","bin":"n"},{"id":"p","name":"P","bin":"/opt/p"},{"id":"q","name":"Q","bin":"q\\r"},
           {"id":"u","name":"U","bin":"\u00fc"},{"id":"e","name":" ","bin":"e"},{"id":"claude","name":"C","bin":"c"},
           {"id":"ok","name":"O","bin":"o"},{"id":"ok","name":"O2","bin":"o2"}])",
       {{"a b", "its id must be"},
        {"p", "its bin is a path"},
        {"q", "its bin is a path"},
        {"u", "its bin must be a program name"},
        {"e", "its name is empty"},
        {"claude", "a built-in engine has that id"},
        {"ok", "an earlier entry has the same id"}}},
      {"not JSON", "[{", {{"", "engines.json isn't read: it isn't valid JSON"}}},
      {"not a list", R"({"id":"x"})", {{"", "engines.json isn't read: it isn't a list of entries"}}},
      {"invalid UTF-8", "[\"\xff\"]", {{"", "engines.json isn't read: it can't be opened, or it isn't valid UTF-8"}}},
      {"a field of the wrong type", R"([{"id":"x","name":"X","bin":"x"},{"id":"y","name":"Y","bin":"y","sure":1}])",
       {{"", "engines.json isn't read: entry 2 lacks id, name or bin, or has a field of the wrong type"}}},
  };
  for (const auto& c : cases) {
    TempDir d;
    d.write("engines.json", c.file);
    auto skipped = skipped_specs(d.path());
    ASSERT_EQ(skipped.size(), c.skipped.size()) << c.what;
    for (size_t i = 0; i < skipped.size(); ++i) {
      EXPECT_EQ(skipped[i].id, c.skipped[i].first) << c.what;
      // rfind at position 0 compares only the start of each reason, so the test fixes just its
      // leading words.
      EXPECT_EQ(skipped[i].why.rfind(c.skipped[i].second, 0), 0u) << c.what << ": " << skipped[i].why;
    }
  }
  TempDir none;
  // With no engines.json at all, nothing is reported.
  EXPECT_TRUE(skipped_specs(none.path()).empty());
}

TEST(Specs, EnginesFileNormalisesAcceptedEntries) {
  TempDir d;
  // Two spaces, 23 n, one two-byte é and 24 m make 50 characters. Cutting to 40 characters keeps
  // 14 m, where a byte count would keep only 13.
  const std::string name50 = "  " + std::string(23, 'n') + "\u00e9" + std::string(24, 'm');  // 50 chars
  d.write("engines.json", R"([
    {"id":"a","name":")" + name50 +
                              R"(","bin":"abin","site":"https://a.example/x",
     "auth_files":[".a/creds.json","../up.json","x/../../y","/etc/passwd","ok/..hidden",""],
     "auth_env":["A_KEY","A-KEY","a key","k1_"]},
    {"id":"b","name":"B","bin":"b","site":"http://b.example","sure":false},
    {"id":"c","name":"C","bin":"c","site":"HTTPS://C.EXAMPLE"},
    ["claude-x","Claude X","claude"]
  ])");
  auto specs = load_specs(d.path());
  // The 12 built-ins plus a, b, c and claude-x give 16.
  ASSERT_EQ(specs.size(), 16u);
  EXPECT_EQ(specs[0].name, "Claude Code");  // built-ins unchanged
  const Spec& a = specs[12];
  // The first 40 characters (not bytes), leading spaces kept.
  EXPECT_EQ(a.name, "  " + std::string(23, 'n') + "\u00e9" + std::string(14, 'm'));
  EXPECT_EQ(a.bin, "abin");
  EXPECT_EQ(a.site, "https://a.example/x");
  // Of the auth_files, only plain relative paths stay: "..", an absolute path and even
  // "ok/..hidden" are dropped, while the empty string is kept.
  EXPECT_EQ(a.auth_files, (std::vector<std::string>{".a/creds.json", ""}));
  // A dash or a space drops a variable name, while A_KEY and the lower-case k1_ stay.
  EXPECT_EQ(a.auth_env, (std::vector<std::string>{"A_KEY", "k1_"}));
  EXPECT_TRUE(a.sure);  // absent means true
  EXPECT_EQ(specs[13].site, "");
  EXPECT_FALSE(specs[13].sure);
  EXPECT_EQ(specs[14].site, "");
  EXPECT_EQ(specs[15].id, "claude-x");
  // A user entry may name the same program as a built-in, as long as its id differs.
  EXPECT_EQ(specs[15].bin, "claude");
  EXPECT_TRUE(specs[15].auth_files.empty());
}

TEST(FindProgram, SearchesAbsoluteFoldersInOrder) {
  TempDir d;
  d.script("one/tool", "echo one");
  d.script("two/tool", "echo two");
  d.write("plain/tool", "not executable");
  std::filesystem::create_directories(d.path() / "dirs/tool");  // a folder of that name
  std::filesystem::create_directories(d.path() / "links");
  std::filesystem::create_symlink(d.path() / "two/tool", d.path() / "links/tool");
  const std::string one = d.str() + "/one", two = d.str() + "/two";
  const std::string plain = d.str() + "/plain", dirs = d.str() + "/dirs", links = d.str() + "/links";
  struct Case {
    std::string path;
    std::optional<std::string> want;
  } cases[] = {
      {one + ":" + two, one + "/tool"},
      {two + ":" + one, two + "/tool"},
      {dirs + ":" + plain + ":" + two, two + "/tool"},  // folders and non-executables don't match
      {"::" + one, one + "/tool"},                      // empty entries are skipped
      {one + "/", one + "/tool"},                       // a trailing slash is fine
      {links, links + "/tool"},                         // links are followed, the link's path is kept
      {dirs + ":" + plain, std::nullopt},
      {"", std::nullopt},
  };
  // Only absolute entries are searched, in order. Empty entries are skipped, folders and
  // non-executables do not match, and a match through a symlink returns the link's own path.
  for (const auto& c : cases) EXPECT_EQ(find_in_path("tool", c.path), c.want) << c.path;

  // A relative entry is never searched, even when it would match from here.
  std::string cwd = std::filesystem::current_path().string();
  // The working folder is changed so that ./two would resolve from it, then restored so that later
  // tests are not affected.
  std::filesystem::current_path(d.path());
  EXPECT_EQ(find_in_path("tool", "one:./two"), std::nullopt);
  std::filesystem::current_path(cwd);

  // find_program takes PATH from the environment map, and with no PATH it finds nothing.
  EXPECT_EQ(find_program("tool", EnvMap{{"PATH", two}}), two + "/tool");
  EXPECT_EQ(find_program("tool", EnvMap{{"HOME", one}}), std::nullopt);  // no PATH
}

}  // namespace
}  // namespace pelk
