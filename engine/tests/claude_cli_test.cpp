// The real Claude Code CLI as a squad member, against a fake Messages API on
// 127.0.0.1, inside a network namespace that has only loopback: the test
// re-runs itself under `unshare -n`, so the CLI can reach nothing else.
#include <gmock/gmock.h>
#include <unistd.h>

#include "base/process.h"
#include "claude_fixture.h"
#include "hub/turns.h"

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

class ClaudeCliTest : public ClaudeTest {};

TEST_F(ClaudeCliTest, TheCommandersMessageReachesTheModelAndItsAnswerTheChat) {
  if (!fs::exists(kCli))
    GTEST_SKIP() << "The Claude Code CLI is not installed: run `npm install` in " << kCliDir.string()
                 << " (scripts/setup does it).";

  if (!getenv(kInside)) {
    // Outside: run this very test again inside a namespace of its own.
    SpawnOptions o;
    o.argv = {"unshare", "-n", self_exe(), "--gtest_filter=ClaudeCliTest.*"};
    auto env = environment_map();
    env[kInside] = "1";
    o.env = environment_list(env);
    auto r = run_process(o, {}, 120000);
    ASSERT_TRUE(r.ok()) << r.error().full();
    EXPECT_EQ(r->status.code, 0) << "inside the namespace:\n" << r->out << r->err;
    return;
  }

  auto up = run_process(SpawnOptions{{"ip", "link", "set", "lo", "up"}}, {}, 10000);
  ASSERT_TRUE(up.ok() && up->status.code == 0) << "could not bring up loopback";

  fs::path api_log = dir.path / "api.jsonl";
  FakeApi api;
  {
    SpawnOptions o;
    o.argv = {"python3", (kCliDir / "fake_anthropic_api.py").string(), api_log.string()};
    o.pipe_stdout = true;
    auto c = spawn_process(o);
    ASSERT_TRUE(c.ok()) << c.error().full();
    api.child = *c;
    std::string line;
    char ch;
    while (::read(api.child.out_fd, &ch, 1) == 1 && ch != '\n') line += ch;
    api.port = std::atoi(line.c_str());
    ASSERT_GT(api.port, 0) << "the fake API did not announce its port";
  }

  fs::path home = dir.path / "home";
  fs::create_directories(home);
  setenv("PATH", (kCli.parent_path().string() + ":" + old_path).c_str(), 1);
  setenv("HOME", home.c_str(), 1);
  setenv("ANTHROPIC_BASE_URL", ("http://127.0.0.1:" + std::to_string(api.port)).c_str(), 1);
  setenv("ANTHROPIC_API_KEY", "dummy", 1);
  setenv("CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC", "1", 1);
  setenv("CLAUDE_CODE_MAX_RETRIES", "1", 1);
  unsetenv("PELK_CLAUDE_MODEL");

  ASSERT_TRUE(run_turn(TurnRequest{hub, "m1", "Report, sailor.", "me", {}}).ok());
  ASSERT_TRUE(eventually([&] { return !chat_of_kind("turn").empty() || !chat_of_kind("error").empty(); }, 60000))
      << "no turn came back";
  EXPECT_TRUE(chat_of_kind("error").empty()) << dump_json(chat_of_kind("error"));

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

}  // namespace
}  // namespace pelk::testing
