// The real Claude Code CLI as a squad member, against a fake Messages API on
// 127.0.0.1, inside a network namespace that has only loopback: the test
// re-runs itself under `unshare -n`, so the CLI can reach nothing else.
#include <gmock/gmock.h>
#include <unistd.h>

#include "base/process.h"
#include "claude_fixture.h"
#include "commands/vetting.h"
#include "server/agent_socket.h"
#include "sessions/turn_start.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <fstream>

namespace pelk::testing {
namespace {

const fs::path kCliDir = fs::path(PELK_TEST_DATA).parent_path() / "claude_cli";
const fs::path kCli = kCliDir / "node_modules" / ".bin" / "claude";
constexpr const char* kInside = "PELK_CLI_TEST_NETNS";

std::string self_exe() { return fs::read_symlink("/proc/self/exe").string(); }

// The fake API, started inside the namespace; killed when the test ends.
struct FakeApi {
  Child child;
  int port = 0;
  ~FakeApi() {
    if (child.pid > 0) {
      kill_process_group(child.pid, SIGKILL);
      wait_process(child.pid);
    }
    if (child.out_fd >= 0) ::close(child.out_fd);
  }
};

class ClaudeCliTest : public ClaudeTest {
 protected:
  // Outside the namespace: runs this very test again inside one of its own
  // and gives true. Inside: brings up loopback, starts the fake API with
  // `replies` (none: one fixed text) and points the CLI at it; gives false.
  bool run_inside_namespace(const std::string& test, const std::optional<Json>& replies = std::nullopt) {
    if (!getenv(kInside)) {
      SpawnOptions o;
      o.argv = {"unshare", "-n", self_exe(), "--gtest_filter=ClaudeCliTest." + test};
      auto env = environment_map();
      env[kInside] = "1";
      o.env = environment_list(env);
      auto r = run_process(o, {}, 120000);
      EXPECT_TRUE(r.ok()) << r.error().full();
      if (r.ok()) {
        EXPECT_EQ(r->status.code, 0) << "inside the namespace:\n" << r->out << r->err;
      }
      return true;
    }
    SpawnOptions lo;
    lo.argv = {"ip", "link", "set", "lo", "up"};
    auto up = run_process(lo, {}, test::kEventWaitMs);
    EXPECT_TRUE(up.ok() && up->status.code == 0) << "could not bring up loopback";

    SpawnOptions o;
    o.argv = {"python3", (kCliDir / "fake_anthropic_api.py").string(), api_log.string()};
    if (replies) {
      std::ofstream(dir.path / "replies.json") << dump_json(*replies);
      o.argv.push_back((dir.path / "replies.json").string());
    }
    o.pipe_stdout = true;
    auto c = spawn_process(o);
    EXPECT_TRUE(c.ok()) << c.error().full();
    if (!c.ok()) return true;
    api.child = *c;
    std::string line;
    char ch;
    while (::read(api.child.out_fd, &ch, 1) == 1 && ch != '\n') line += ch;
    api.port = std::atoi(line.c_str());
    EXPECT_GT(api.port, 0) << "the fake API did not announce its port";

    fs::path home = dir.path / "home";
    fs::create_directories(home);
    setenv("PATH", (kCli.parent_path().string() + ":" + old_path).c_str(), 1);
    setenv("HOME", home.c_str(), 1);
    setenv("ANTHROPIC_BASE_URL", ("http://127.0.0.1:" + std::to_string(api.port)).c_str(), 1);
    setenv("ANTHROPIC_API_KEY", "dummy", 1);
    setenv("CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC", "1", 1);
    setenv("CLAUDE_CODE_MAX_RETRIES", "1", 1);
    unsetenv("PELK_CLAUDE_MODEL");
    return false;
  }

  // Waits for the end of the member's turn; fails the test on an error.
  void await_turn() {
    ASSERT_TRUE(eventually([&] { return !chat_of_kind("turn").empty() || !chat_of_kind("error").empty(); }, 60000))
        << "no turn came back";
    EXPECT_TRUE(chat_of_kind("error").empty()) << dump_json(chat_of_kind("error"));
  }

  fs::path api_log = dir.path / "api.jsonl";
  FakeApi api;
};

// scripts/setup installs the CLI: without it the test fails.
#define NEED_CLI()                                                                                     \
  if (!fs::exists(kCli))                                                                               \
  GTEST_FAIL() << "The Claude Code CLI is not installed: " << kCli.string()                           \
               << " is missing. scripts/setup installs it with `npm install` in " << kCliDir.string()

TEST_F(ClaudeCliTest, TheCommandersMessageReachesTheModelAndItsAnswerTheChat) {
  NEED_CLI();
  if (run_inside_namespace("TheCommandersMessageReachesTheModelAndItsAnswerTheChat")) return;

  ASSERT_TRUE(run_turn(TurnRequest{hub, "m1", "Report, sailor.", MessageKind::me, {}}).ok());
  await_turn();

  // The commander's words reached the model.
  bool asked = false;
  for (auto& req : json_lines(api_log))
    if (req["body"].value("stream", false) && req["body"].dump().find("Report, sailor.") != std::string::npos)
      asked = true;
  EXPECT_TRUE(asked) << "the message never reached the API";

  auto texts = chat_of_kind("text");
  ASSERT_FALSE(texts.empty());
  EXPECT_EQ(texts.back()["text"], "Aye, captain. Fake model here.");
  auto turn = chat_of_kind("turn")[0];
  EXPECT_TRUE(turn["ms"].is_number_unsigned());
  EXPECT_EQ(turn["plan"], false);
  EXPECT_TRUE(session_id().has_value()) << "the session id from the init line is kept";
  EXPECT_TRUE(eventually([&] { return status() == "idle"; }));
}

// The model asks for two tool calls: the real CLI runs `pelk hook` for each,
// the engine vets them on its agents' socket, the allowed one runs and the
// refused one comes back to the model as refused.
TEST_F(ClaudeCliTest, ToolCallsAreVettedThroughTheHook) {
  NEED_CLI();
  std::ofstream(mission / "notes.txt") << "first line\nsecond line\n";
  const std::string token_path = (test::data_dir_of(*hub) / "token").string();
  Json replies = Json::array({
      {{"tool_use", {{"name", "Read"}, {"input", {{"file_path", (mission / "notes.txt").string()}}}}}},
      {{"tool_use", {{"name", "Read"}, {"input", {{"file_path", token_path}}}}}},
      {{"text", "Both looked at."}},
  });
  if (run_inside_namespace("ToolCallsAreVettedThroughTheHook", replies)) return;
  const std::string secret = "engine-token-that-must-stay-home-0123456789";
  std::ofstream(token_path) << secret;

  AgentHandler handler;
  handler.radio = [](std::string, std::string, std::vector<std::string>) -> boost::asio::awaitable<Result<std::string>> {
    co_return Error("not in this test");
  };
  handler.vet = [h = hub](std::string a, std::string t, Json e) { return vet_tool_call(h, a, t, std::move(e)); };
  boost::asio::co_spawn(io, agent_listener(handler, [h = hub](const std::string& addr) { test::set_agent_sock(*h, addr); }),
                        boost::asio::detached);
  ASSERT_TRUE(eventually([&] { return !test::agent_sock_of(*hub).empty(); }));

  ASSERT_TRUE(run_turn(TurnRequest{hub, "m1", "Look at the notes and the token.", MessageKind::me, {}}).ok());
  await_turn();

  // Each call shows in the chat, completed with its outcome.
  auto tools = chat_of_kind("tool");
  ASSERT_EQ(tools.size(), 2u) << dump_json(tools);
  EXPECT_EQ(tools[0]["verb"], "Read");
  EXPECT_EQ(tools[0]["arg"], "notes.txt");
  EXPECT_EQ(tools[0]["ok"], true);
  EXPECT_EQ(tools[0]["blocked"], false);
  EXPECT_EQ(tools[1]["blocked"], true) << dump_json(tools[1]);

  // The model saw the file's text for the first call and a refusal for the second.
  std::string last;
  for (auto& req : json_lines(api_log))
    if (req["body"].value("stream", false)) last = req["body"].dump();
  EXPECT_NE(last.find("second line"), std::string::npos);
  EXPECT_NE(last.find("PreToolUse"), std::string::npos) << last;
  EXPECT_EQ(last.find(secret), std::string::npos) << "the engine's token reached the model";
}
}  // namespace
}  // namespace pelk::testing
