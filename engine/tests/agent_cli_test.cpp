// A real agent CLI from npm (Gemini CLI, pinned), as scripts/setup installed
// it, laid out as an npm prefix in a temporary folder and run by the real
// engine as a sandboxed terminal member: its interface reaches the "pty"
// events. The prefix lies in /tmp, which the sandbox hides; the CLI is a
// script run by node through env, with its bundle beside it in the package.
#include <gtest/gtest.h>

#include <fstream>
#include <optional>

#include "base/json.h"
#include "base/process.h"
#include "base/find_program.h"
#include "base/text_file.h"
#include "support/api_call.h"
#include "support/http_client.h"
#include "support/sandbox_needed.h"
#include "support/temp_dir.h"
#include "support/ws_client.h"
#include "terminal_base64.h"
#include "workspaces/sandbox.h"

namespace pelk::test {
namespace {

const std::string kPackage = "@google/gemini-cli";
const std::string kVersion = "0.61.0";  // as pinned in tests/agent_cli/package.json
const std::filesystem::path kCliDir = std::filesystem::path(PELK_TEST_DATA).parent_path() / "agent_cli";

// Lays out what `npm install` put in tests/agent_cli/node_modules (scripts/setup
// runs it) as a global npm prefix: the packages in <prefix>/lib/node_modules
// and the CLI's command linked from <prefix>/bin. Returns why it can't.
std::optional<std::string> make_prefix(const std::filesystem::path& prefix) {
  namespace fs = std::filesystem;
  const fs::path modules = kCliDir / "node_modules";
  const fs::path manifest = modules / kPackage / "package.json";
  auto text = read_text_file(manifest);
  if (!text)
    return manifest.string() + " is missing: scripts/setup installs " + kPackage + " with `npm install` in " +
           kCliDir.string();
  auto parsed = parse_json(*text);
  if (!parsed || !parsed->is_object()) return manifest.string() + " isn't a package manifest";
  if (parsed->value("version", "") != kVersion)
    return kCliDir.string() + " holds " + kPackage + " " + parsed->value("version", "?") + ", not " + kVersion +
           ": run scripts/setup again";
  const Json& bin = (*parsed)["bin"];
  if (!bin.is_object() || !bin.contains("gemini") || !bin["gemini"].is_string())
    return manifest.string() + " names no command gemini";
  std::error_code ec;
  fs::create_directories(prefix / "lib", ec);
  fs::copy(modules, prefix / "lib/node_modules", fs::copy_options::recursive | fs::copy_options::copy_symlinks, ec);
  if (ec) return "can't copy " + modules.string() + ": " + ec.message();
  fs::create_directories(prefix / "bin", ec);
  fs::create_symlink(fs::path("../lib/node_modules") / kPackage / bin["gemini"].get<std::string>(),
                     prefix / "bin/gemini", ec);
  if (ec) return "can't link " + (prefix / "bin/gemini").string() + ": " + ec.message();
  return std::nullopt;
}

TEST(AgentCli, ARealCliStartsSandboxedAsATerminalMember) {
  PELK_NEED_SANDBOX();
  auto node = find_program("node");
  ASSERT_TRUE(node) << "node isn't installed: scripts/setup installs it, with the Debian package nodejs";
  TempDir prefix, data, project, home;
  // What setup installed, in a prefix of its own: the test needs no network.
  auto failed = make_prefix(prefix.path());
  ASSERT_FALSE(failed) << *failed;

  std::string path =
      (prefix / "bin").string() + ":" + std::filesystem::path(*node).parent_path().string() + ":/usr/bin:/bin";
  Engine engine({"--port", "0", "--data", data.path().string(), "--exit-with-stdin"},
                {{"PATH", path}, {"HOME", home.path().string()}});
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
