// A member's turn cut short, through the real engine and the scripted fake
// Claude Code: by a lane change, after which what the cut process still
// writes must not end or judge the job its new process has; or by the
// program's own end after it took a line, which must not lose the line.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <fstream>

#include "fake_claude_serve.h"

namespace pelk::test {
namespace {

// A step that writes one text block of the agent.
Json say(const std::string& text) {
  Json block = {{"type", "text"}, {"text", text}};
  Json message = {{"content", Json::array({block})}};
  return Json{{"out", Json{{"type", "assistant"}, {"message", message}}}};
}
// A result line as the CLI ends a turn with.
Json result(const std::string& text, double total, bool failed = false) {
  return Json{{"type", "result"},   {"subtype", failed ? "error_during_execution" : "success"},
              {"is_error", failed}, {"result", text},
              {"duration_ms", 5},   {"total_cost_usd", total}};
}

class TurnCut : public FakeClaudeServe {
 protected:
  // Chat messages of `kind` whose text holds `part`.
  size_t said(const std::string& kind, const std::string& part) {
    size_t n = 0;
    Json messages = chat();
    for (const auto& m : messages)
      n += m["kind"] == kind && m["text"].is_string() && m["text"].get<std::string>().find(part) != std::string::npos;
    return n;
  }
  pid_t pid_of_start(size_t n) {
    auto calls = recorded("calls.jsonl");
    return calls.size() >= probes + n ? Json::parse(calls[probes + n - 1])["pid"].get<pid_t>() : -1;
  }
};

TEST_F(TurnCut, ACutProcessesLateErrorResultLeavesTheJobWithItsNewProcess) {
  script(1, Json::array({Json{{"read", true}}, say("On it."), Json{{"wait_for", "never"}}}));
  script(2, Json::array({Json{{"read", true}}, Json{{"wait_for", "finish"}}, say("Finished."),
                         Json{{"out", result("Finished.", 0)}}}));
  int64_t job = doing("Chart the reef");
  ASSERT_TRUE(eventually([&] { return recorded("stdin.jsonl").size() == 1; }));
  // The first process's output, held open where no kill of the engine's
  // reaches: the cut process answers through it late, as a sandboxed agent
  // whose kill lags can.
  int late = ::open(("/proc/" + std::to_string(pid_of_start(1)) + "/fd/1").c_str(), O_WRONLY | O_CLOEXEC);
  ASSERT_GE(late, 0);
  call("crew.lane", {{"id", gunner}, {"lane", "WRITE"}});
  ASSERT_TRUE(eventually([&] { return recorded("stdin.jsonl").size() == 2; })) << "the job was not handed out again";
  ASSERT_TRUE(eventually([&] { return member()["status"] == "working"; })) << dump_json(member());

  // Its error result, then a result that only counts its cost: once the spend
  // shows both, the engine has read them.
  std::string lines = dump_json(result("The run was cut short.", 0.25, true)) + "\n" +
                      dump_json(result("", 0.5)) + "\n";
  ASSERT_EQ(::write(late, lines.data(), lines.size()), static_cast<ssize_t>(lines.size()));
  ::close(late);
  ASSERT_TRUE(eventually([&] { return call("state")["spent"] == 0.5; })) << dump_json(call("state")["spent"]);
  EXPECT_EQ(todo(job)["col"], "doing") << dump_json(todo(job));
  EXPECT_EQ(todo(job)["crew_id"], gunner);
  EXPECT_EQ(member()["status"], "working");
  EXPECT_EQ(said("error", "cut short"), 0u);

  // The new process's own end is the end of the job's turn.
  std::ofstream(record / "finish").close();
  ASSERT_TRUE(eventually([&] { return todo(job)["col"] == "wait"; })) << dump_json(todo(job));
  EXPECT_EQ(todo(job)["ask"], "Gunner stopped before finishing this. Their last word: \"Finished.\"");
}

// How the member's program ends after it answered one line and took the next.
struct Ending {
  const char* name;
  Json step;
};

class EndedMidTurn : public TurnCut, public ::testing::WithParamInterface<Ending> {};

TEST_P(EndedMidTurn, TheLineItTookGoesToANewProcess) {
  script(1, Json::array({Json{{"read", true}}, say("One."), Json{{"out", result("One.", 0)}}, Json{{"read", true}},
                         GetParam().step}));
  call("crew.say", {{"id", gunner}, {"text", "first"}});
  ASSERT_TRUE(eventually([&] { return said("text", "One.") == 1 && member()["status"] == "idle"; }));
  call("crew.say", {{"id", gunner}, {"text", "second"}});
  // A start without a script answers each line with "Aye.".
  ASSERT_TRUE(eventually([&] { return said("text", "Aye.") == 1; })) << dump_json(chat());
  EXPECT_EQ(member_starts(), 2u);
  auto read = recorded("stdin.jsonl");
  ASSERT_EQ(read.size(), 3u);
  EXPECT_EQ(read[2], read[1]);
  EXPECT_EQ(said("error", "ended before"), 0u);
}

INSTANTIATE_TEST_SUITE_P(Endings, EndedMidTurn,
                         ::testing::Values(Ending{"ExitZero", Json{{"exit", 0}}},
                                           Ending{"ExitOneQuietly", Json{{"exit", 1}}},
                                           Ending{"Killed", Json{{"signal", 9}}}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(TurnCut, ALineThatTwoProcessesTookAndNeverAnsweredIsSaidOnceInTheChat) {
  script(1, Json::array({Json{{"read", true}}, Json{{"exit", 0}}}));
  script(2, Json::array({Json{{"read", true}}, Json{{"exit", 0}}}));
  call("crew.say", {{"id", gunner}, {"text", "first"}});
  ASSERT_TRUE(eventually([&] { return said("error", "ended before answering") == 1; })) << dump_json(chat());
  EXPECT_EQ(said("error", "Gunner ended before answering. Send your message again."), 1u);
  EXPECT_EQ(member_starts(), 2u);
  EXPECT_EQ(member()["status"], "idle");
  // A program that ends at rest says nothing: the next line starts a third.
  script(3, Json::array({Json{{"read", true}}, say("Three."), Json{{"out", result("Three.", 0)}}, Json{{"exit", 0}}}));
  call("crew.say", {{"id", gunner}, {"text", "again"}});
  ASSERT_TRUE(eventually([&] { return said("text", "Three.") == 1; }));
  call("crew.say", {{"id", gunner}, {"text", "fourth"}});
  ASSERT_TRUE(eventually([&] { return said("text", "Aye.") == 1; })) << dump_json(chat());
  EXPECT_EQ(said("error", "ended before"), 1u);
}

}  // namespace
}  // namespace pelk::test
