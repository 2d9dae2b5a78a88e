// A real agent CLI from npm (Gemini CLI, pinned) installed into an npm
// prefix in a temporary folder, run by the real engine as a sandboxed
// terminal member: its interface reaches the "pty" events. The prefix lies
// in /tmp, which the sandbox hides; the CLI is a script run by node through
// env, with its bundle beside it in the package.
#include <gtest/gtest.h>

#include <fstream>

#include "base/json.h"
#include "base/process.h"
#include "base/find_program.h"
#include "support/api_call.h"
#include "support/http_client.h"
#include "support/temp_dir.h"
#include "support/ws_client.h"
#include "terminal_base64.h"
#include "workspaces/sandbox.h"

namespace pelk::test {
namespace {

const std::string kPackage = "@google/gemini-cli@0.61.0";  // as pinned in tests/agent_cli/package.json
const std::filesystem::path kCliDir = std::filesystem::path(PELK_TEST_DATA).parent_path() / "agent_cli";

TEST(AgentCli, ARealCliStartsSandboxedAsATerminalMember) {
  if (!sandbox_ok()) GTEST_SKIP() << "bwrap can't start here: " << sandbox_why();
  if (!find_program("npm")) GTEST_SKIP() << "npm is not available, so " << kPackage << " can't be installed.";
  TempDir prefix, data, project, home;
  // From npm's cache, which `npm install` in tests/agent_cli (scripts/setup)
  // fills: the test needs no network.
  SpawnOptions npm;
  npm.argv = {"npm",         "install",      "-g",       "--prefix", prefix.path().string(), "--offline",
              "--no-audit", "--no-fund", "--loglevel=error", kPackage};
  npm.pipe_stdout = npm.pipe_stderr = true;
  auto installed = run_process(npm, {}, 300000);
  ASSERT_TRUE(installed.ok()) << installed.error().full();
  if (installed->status.code != 0 || !std::filesystem::exists(prefix / "bin/gemini"))
    GTEST_SKIP() << kPackage << " is not in npm's cache: run `npm install` in " << kCliDir.string()
                 << " (scripts/setup does it). npm said: " << installed->err;

  Engine engine({"--port", "0", "--data", data.path().string(), "--exit-with-stdin"},
                {{"PATH", (prefix / "bin").string() + ":/usr/bin:/bin"}, {"HOME", home.path().string()}});
  ASSERT_TRUE(engine.wait_up()) << engine.out();
  // The start-up scan asks the CLI for its version in the engine's own home,
  // where it makes its folder; what the member does comes after.
  ASSERT_TRUE(wait_start_scan(engine.port(), engine.token()));
  std::filesystem::remove_all(home / ".gemini");
  auto call = api_caller(engine);
  WsClient ws(engine.port(), "/ws?token=" + engine.token());
  ASSERT_TRUE(ws.open());
  std::string island = call("island.add", {{"name", "Reef"}, {"path", project.path().string()}})["id"];
  std::string id = call("crew.hire", {{"name", "Gem"}, {"engine", "gemini"}, {"island_id", island},
                                      {"lane", "WRITE"}})["id"];
  ASSERT_FALSE(id.empty());
  call("pty.open", {{"id", id}});

  // The CLI asks its terminal a few questions first and draws its screen
  // once they have gone unanswered.
  std::string output;
  std::vector<std::string> toasts;
  bool ended = false;
  const std::vector<std::string> screen = {"Do you trust the files in this folder?", "Tips for getting started"};
  auto drawn = [&] {
    for (const auto& s : screen)
      if (output.find(s) != std::string::npos) return true;
    return false;
  };
  for (int64_t end = steady_ms() + 120000; !drawn() && !ended && steady_ms() < end;) {
    auto m = ws.read(5000);
    if (!m) continue;
    Json e = Json::parse(m->payload);
    if (e["type"] == "pty" && e["data"]["id"] == id) output += from_base64(e["data"]["data"]);
    if (e["type"] == "pty_end" && e["data"]["id"] == id) ended = true;
    if (e["type"] == "toast") toasts.push_back(e["data"]["text"]);
  }
  EXPECT_TRUE(drawn()) << "screen: " << output << "\ntoasts: " << dump_json(toasts);
  EXPECT_FALSE(ended) << output;
  // It ran in the sandbox: what it keeps in its home went to the member's
  // private home, not to the engine's.
  EXPECT_TRUE(std::filesystem::exists(data / ("agents/" + id + "/home/.gemini")));
  EXPECT_FALSE(std::filesystem::exists(home / ".gemini"));

  engine.close_stdin();
  EXPECT_EQ(engine.wait_exit(), 0);
}

}  // namespace
}  // namespace pelk::test
