// A Claude Code member inside the real sandbox, its program installed where
// npm puts it: behind a node_modules/.bin link in a temporary folder, and in
// the npm prefix ~/.local. Both lie in folders the sandbox hides.
#include <gtest/gtest.h>

#include "claude_fixture.h"
#include "db/db.h"
#include "sessions/stop_member.h"
#include "sessions/turn_start.h"
#include "support/sandbox_needed.h"
#include "workspaces/sandbox.h"

namespace pelk::testing {
namespace {

class ClaudeSandboxTest : public ClaudeTest {
 protected:
  void SetUp() override {
    ClaudeTest::SetUp();
    old_home = getenv("HOME") ? getenv("HOME") : "";
    auto db = test::lock_db(*hub);
    ASSERT_TRUE(db->set_setting("sandbox", "on").ok());
  }
  void TearDown() override {
    ClaudeTest::TearDown();
    setenv("HOME", old_home.c_str(), 1);
  }
  std::string old_home;
};

TEST_F(ClaudeSandboxTest, StartsFromWhereNpmPutIt) {
  PELK_NEED_SANDBOX();
  const fs::path home = dir.path / "home";
  struct Layout {
    std::string what;
    fs::path link;  // what is found on PATH
    fs::path pkg;   // the package it links into
  } layouts[] = {
      {"a node_modules/.bin link under a temporary folder", dir.path / "tools/node_modules/.bin/claude",
       dir.path / "tools/node_modules/@anthropic-ai/claude-code"},
      {"the npm prefix ~/.local", home / ".local/bin/claude", home / ".local/lib/node_modules/@anthropic-ai/claude-code"},
  };
  setenv("HOME", home.c_str(), 1);
  int n = 0;
  for (const auto& l : layouts) {
    SCOPED_TRACE(l.what);
    fs::create_directories(l.pkg / "bin");
    std::ofstream(l.pkg / "package.json") << R"({"name":"@anthropic-ai/claude-code","bin":{"claude":"bin/claude"}})";
    fs::copy_file(kFakeClaudeDir / "claude", l.pkg / "bin/claude");
    fs::create_directories(l.link.parent_path());
    fs::create_symlink(fs::relative(l.pkg / "bin/claude", l.link.parent_path()), l.link);
    setenv("PATH", (l.link.parent_path().string() + ":" + old_path).c_str(), 1);

    ASSERT_TRUE(run_turn(TurnRequest{hub, "m1", "Report, sailor.", MessageKind::me, {}}).ok());
    // The fake's record lands in its working folder: the environment that
    // names another one stays outside.
    ASSERT_TRUE(eventually([&] { return chat_of_kind("turn").size() == static_cast<size_t>(n + 1); }))
        << dump_json(chat());
    EXPECT_TRUE(chat_of_kind("error").empty()) << dump_json(chat_of_kind("error"));
    auto started = json_lines(mission / "calls.jsonl");
    ASSERT_EQ(started.size(), static_cast<size_t>(++n));
    EXPECT_EQ(started.back()["cwd"], mission.string());
    EXPECT_FALSE(started.back()["env"].contains("FAKE_CLAUDE_DIR")) << "not sandboxed";
    stop_member(*hub, "m1");
    ASSERT_TRUE(eventually([&] { return !running(); }));
    fs::remove(l.link);
  }
}

}  // namespace
}  // namespace pelk::testing
