#include <gtest/gtest.h>

#include "lanes/path_rules.h"
#include "lanes_fixture.h"

namespace pelk {
namespace {

using testing::LaneFolder;
namespace fs = std::filesystem;

class PathRules : public ::testing::Test {
 protected:
  LaneFolder dir;
  std::optional<std::string> resolve(const std::string& text) {
    auto p = resolve_tool_path(dir.m, dir.fill(text));
    if (!p) return std::nullopt;
    return p->string();
  }
};

TEST_F(PathRules, Resolve) {
  struct {
    const char* in;
    std::optional<std::string> want;  // "{root}" etc. filled in
  } cases[] = {
      {"", std::nullopt},
      {"src/main.c", "{m}/src/main.c"},
      {"{m}/src/main.c", "{m}/src/main.c"},
      {"{m}//src///main.c", "{m}/src/main.c"},
      {"src/../../x", "{root}/x"},
      {"src/./new/file.txt", "{m}/src/new/file.txt"},
      {"../../../../../../../../../../../x", "/x"},
      {"/", "/"},
      {"/..", "/"},
      {"inner/main.c", "{m}/src/main.c"},
      {"inner/new/deep.c", "{m}/src/new/deep.c"},
      {"link_out/secret.txt", "{root}/outside/secret.txt"},
      {"link_out/later/x.txt", "{root}/outside/later/x.txt"},
      {"link_secret", "{root}/outside/secret.txt"},
      {"dangling", "{root}/outside/new.txt"},
      {"hop", "{root}/outside/new.txt"},
      {"loop", std::nullopt},
      {"loop/x", std::nullopt},
      {"README.md/x", "{m}/README.md/x"},
      {"src/../README.md", "{m}/README.md"},
      {"inner/../README.md", "{m}/README.md"},  // inner -> src: both readings agree
      {"link_out/../m/src/x", std::nullopt},     // lexically {m}/m/src/x, really {m}/src/x
      {"new/../README.md", "{m}/README.md"},
      {"~/x", std::nullopt},
      {"~", std::nullopt},
      {"a\\b", "{m}/a\\b"},
  };
  for (auto& c : cases) {
    std::optional<std::string> want;
    if (c.want) want = dir.fill(*c.want);
    EXPECT_EQ(resolve(c.in), want) << c.in;
  }
  EXPECT_EQ(resolve_tool_path(dir.m, std::string("a\0b", 3)), std::nullopt);
  // Nor in the folder a relative path is read from (the shell's folder, as the agent reports it).
  EXPECT_EQ(resolve_tool_path(dir.m.string() + std::string("\0/../..", 7), "x"), std::nullopt);
  EXPECT_EQ(resolve_tool_path(dir.m.string() + std::string("\0", 1), "."), std::nullopt);
}

TEST_F(PathRules, DanglingLinkChainsAndRelativeTargets) {
  // A dangling link whose relative target climbs through another link.
  fs::create_symlink("../inner/not-yet.c", dir.m / "src" / "via");
  EXPECT_EQ(resolve("src/via"), dir.fill("{m}/src/not-yet.c"));
  fs::create_symlink("/nonexistent-root-dir/x", dir.m / "abs");
  EXPECT_EQ(resolve("abs"), "/nonexistent-root-dir/x");
}

TEST_F(PathRules, InsideAndRelative) {
  EXPECT_TRUE(path_is_inside(dir.m, dir.m));
  EXPECT_TRUE(path_is_inside(dir.m, dir.m / "x"));
  EXPECT_FALSE(path_is_inside(dir.m, dir.root / "m2" / "x"));
  EXPECT_FALSE(path_is_inside(dir.m, dir.root));
  EXPECT_FALSE(path_is_inside(dir.root / "gone", dir.root / "gone" / "x"));
  EXPECT_TRUE(path_is_inside(dir.m / "inner", dir.m / "src" / "main.c"));  // folder made canonical
  EXPECT_TRUE(path_is_inside("/", "/etc"));
  EXPECT_EQ(relative_path("/a/b/c", "/a"), fs::path("b/c"));
  EXPECT_EQ(relative_path("/a/b", "/a/b"), fs::path(""));
  EXPECT_EQ(relative_path("/a/bc", "/a/b"), std::nullopt);
  EXPECT_EQ(relative_path("/a/b", "/"), fs::path("a/b"));
  EXPECT_EQ(canonical_text(dir.m / "inner"), (dir.m / "src").string());
  EXPECT_EQ(canonical_text(dir.m / "dangling"), std::nullopt);
}

TEST_F(PathRules, TouchesProtected) {
  struct {
    const char* rest;
    bool want;
  } cases[] = {
      {"src/.GIT/config", true},       {".git", true},
      {".opencode/plugin/x.js", true}, {"a/.opencode", true},
      {"opencode.jsonc", true},        {"a/opencode.jsonc", false},
      {"lefthook-local.yml", true},    {".lefthook-local.yml", true},
      {".config/lefthook.yml", true},  {".config/lefthook-local.yml", true},
      {".config/app.yml", false},      {"a/.config/lefthook.yml", false},
      {".lefthook/pre-commit/x", true}, {"src/.lefthook", false},
      {".claude/settings.json", true}, {"a/.Husky/pre-commit", true},
      {".pelk/x", true},               {"x/.cursor", true},
      {"docs/.mcp.json", false},       {".mcp.json", true},
      {".MCP.JSON", true},             {"lefthook.yml", true},
      {"a/lefthook.yml", false},       {".lefthook.yml", true},
      {"a/b/.gitattributes", true},    {".gitmodules", true},
      {".gitmodules/x", false},        {".gitignore", false},
      {"src/main.c", false},           {"", false},
      {".git2/x", false},              {"src/.CLAUDE/x", true},
      {"src/.Gemini", true},           {"caf\u00c9/.codex", true},
  };
  for (auto& c : cases) {
    fs::path p = std::string(c.rest).empty() ? dir.m : dir.m / c.rest;
    EXPECT_EQ(touches_protected(dir.m, p), c.want) << c.rest;
  }
  EXPECT_FALSE(touches_protected(dir.root / "gone", dir.root / "gone" / ".git"));
  EXPECT_FALSE(touches_protected(dir.m, dir.root / ".git"));
}

TEST(PathWords, ProtectedCommandNames) {
  for (const char* yes : {"cat .claude/x", "cat .GIT/config", "vi .Git\\x", "ls .huskyrc",
                          "cat sub/.mcp.json", "cat x.gitattributes", "rm LEFTHOOK.YML",
                          "cat .CLAUDE\u00e9/x", "ls .git", "tar xf a.tar -C .git",
                          "cargo build --target-dir=.git", "rm -rf ./.git/", "cp -r x {a,.git}",
                          "rm -rf .g*", "tar xf a.tar -C.git", "git --git-dir=sub/.git log", "cat .opencode/x",
                          "rm lefthook-local.yml"}) {
    EXPECT_TRUE(command_touches_protected(yes)) << yes;
  }
  for (const char* no : {"cat .gitignore", "ls repo.git", "cat .clau de", "git status",
                         "git clone https://h.example/x/y.git", "grep -rn x . --exclude-dir=.git",
                         "find . -name .git -prune -o -print", "ls .git2 x.git .gitx", "ls *"}) {
    EXPECT_FALSE(command_touches_protected(no)) << no;
  }
}

TEST(PathWords, UrlHost) {
  struct {
    const char* in;
    std::optional<std::string> want;
  } cases[] = {
      {"https://user:pw@Docs.Example.COM.:8443/a", "docs.example.com"},
      {"  http://example.com  ", "example.com"},
      {"http://[::1]:8080/x", "[::1]"},
      {"http://[::1", "[::1]"},
      {"file:///etc/passwd", std::nullopt},
      {"example.com/x", std::nullopt},
      {"https://a@b@c.example/", "c.example"},
      {"https://.../", std::nullopt},
      {"https://host?q=1", "host"},
      {"https://host#frag", "host"},
      {"ftp://HOST", "host"},
      {"https://evil.example\\@docs.example.com/", "evil.example"},
      {"", std::nullopt},
  };
  for (auto& c : cases) EXPECT_EQ(url_host(c.in), c.want) << c.in;
}

TEST(PathWords, ProgramName) {
  EXPECT_EQ(program_name("git"), "git");
  EXPECT_EQ(program_name("/usr/bin/git"), "git");
  EXPECT_EQ(program_name("C:\\Git\\git.exe"), "git");
  EXPECT_EQ(program_name("bin/node"), "node");
  EXPECT_EQ(program_name("node.EXE"), "node");
  EXPECT_EQ(program_name("node.Exe"), "node.Exe");
  EXPECT_EQ(program_name(".exe"), "");
  EXPECT_EQ(program_name("exe"), "exe");
  EXPECT_EQ(program_name(""), "");
}

}  // namespace
}  // namespace pelk
