// A tool call the engine's vetting refused, through the real hook client and
// agents' socket, however the agent's tool words the refusal: it shows as
// blocked and never feeds the breaker.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "claude_fixture.h"
#include "commands/vetting.h"
#include "hub/needs.h"
#include "server/agent_socket.h"
#include "sessions/turn_start.h"

namespace pelk::testing {
namespace {

Json result_line() { return {{"type", "result"}, {"is_error", false}, {"duration_ms", 5}, {"total_cost_usd", 0}}; }

Json tool(const std::string& id, const std::string& name, Json input, const std::string& result = "done",
          bool is_error = false) {
  return {{"id", id}, {"name", name}, {"input", std::move(input)}, {"result", result}, {"is_error", is_error}};
}

class BlockedTest : public ClaudeTest {
 protected:
  void SetUp() override {
    ClaudeTest::SetUp();
    AgentHandler handler;
    handler.radio = [](std::string, std::string, std::vector<std::string>)
        -> boost::asio::awaitable<Result<std::string>> { co_return Error("not in this test"); };
    handler.vet = [h = hub](std::string a, std::string t, Json e) { return vet_tool_call(h, a, t, std::move(e)); };
    boost::asio::co_spawn(io, agent_listener(handler, [h = hub](const std::string& addr) { test::set_agent_sock(*h, addr); }),
                          boost::asio::detached);
    ASSERT_TRUE(eventually([&] { return !test::agent_sock_of(*hub).empty(); }));
  }
  Session session() { return session_copy(*hub, "m1"); }
  size_t breaker_needs() {
    std::vector<Need> needs = test::needs_of(*hub).list();
    return std::count_if(needs.begin(), needs.end(), [](const Need& n) { return n.kind == NeedKind::breaker; });
  }
};

TEST_F(BlockedTest, RefusedCallsAreBlockedWhateverTheResultSays) {
  const std::string token = (test::data_dir_of(*hub) / "token").string();
  const std::string data_sentence = "The engine's own data is off limits.";
  Json steps = Json::array({{{"out", {{"type", "system"}, {"subtype", "init"}, {"session_id", "s-1"}}}},
                            {{"read", true}}});
  // Three refusals of the engine, each worded by the tool in its own way.
  const char* wordings[] = {"Hook denied this tool call: ", "Blocked by hook: ", "PreToolUse:Read hook error: "};
  for (int i = 0; i < 3; ++i) {
    steps.push_back({{"tool", tool("r" + std::to_string(i), "Read", {{"file_path", token}})},
                     {"refusal", wordings[i]}});
  }
  // The first two wordings again, three times the same text: were refusals
  // failures, this would trip the breaker.
  for (int i = 3; i < 6; ++i) {
    steps.push_back({{"tool", tool("r" + std::to_string(i), "Bash", {{"command", "cat " + token}})},
                     {"refusal", wordings[0]}});
  }
  steps.push_back({{"out", result_line()}});
  // Then three real failures of an allowed call, which do trip it.
  steps.push_back({{"read", true}});
  for (int i = 0; i < 3; ++i) {
    steps.push_back({{"tool", tool("f" + std::to_string(i), "Bash", {{"command", "git status"}},
                                   "fatal: not a git repository", true)}});
  }
  steps.push_back({{"out", result_line()}});
  script(steps);

  ASSERT_TRUE(run_turn(TurnRequest{hub, "m1", "Look at the token.", MessageKind::me, {}}).ok());
  ASSERT_TRUE(eventually([&] { return chat_of_kind("turn").size() == 1; })) << dump_json(chat());

  // The hook went to the engine, which refused each call.
  auto hooks = json_lines(record / "hooks.jsonl");
  ASSERT_EQ(hooks.size(), 6u);
  for (auto& h : hooks) EXPECT_NE(h["out"].get<std::string>().find("\"deny\""), std::string::npos) << h;

  auto tools = chat_of_kind("tool");
  ASSERT_EQ(tools.size(), 6u) << dump_json(tools);
  for (size_t i = 0; i < tools.size(); ++i) {
    EXPECT_EQ(tools[i]["blocked"], true) << dump_json(tools[i]);
    EXPECT_EQ(tools[i]["ok"], false);
  }
  EXPECT_EQ(tools[0]["res"], "Hook denied this tool call: " + data_sentence);
  EXPECT_EQ(tools[1]["res"], "Blocked by hook: " + data_sentence);
  EXPECT_EQ(tools[2]["res"], data_sentence);
  Session s = session();
  EXPECT_FALSE(s.streak.signature.has_value()) << "a refused call fed the breaker";
  EXPECT_FALSE(s.streak.tripped);
  EXPECT_TRUE(s.refused.empty()) << "a refusal is forgotten once its result is in";
  EXPECT_EQ(breaker_needs(), 0u);

  // The breaker itself is alive: three identical failures of allowed calls trip it.
  ASSERT_TRUE(run_turn(TurnRequest{hub, "m1", "Try git.", MessageKind::me, {}}).ok());
  ASSERT_TRUE(eventually([&] { return breaker_needs() == 1; })) << dump_json(chat());
  tools = chat_of_kind("tool");
  ASSERT_EQ(tools.size(), 9u);
  EXPECT_EQ(tools[8]["blocked"], false);
  EXPECT_TRUE(session().streak.tripped);
}

}  // namespace
}  // namespace pelk::testing
