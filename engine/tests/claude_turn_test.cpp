// Turns of a Claude Code member against the fake Claude Code program: the
// command line, environment and input it gets, and what its output becomes.
#include <gmock/gmock.h>

#include "base/agent_process.h"
#include "base/line_queue.h"
#include "claude_fixture.h"
#include "commands/commands.h"
#include "db/db.h"
#include "hub/session_table.h"
#include "sessions/claude_command.h"
#include "sessions/stop_member.h"
#include "sessions/turn_start.h"

namespace pelk::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// The input writer sleeps on the queue's waker: a push or the close wakes it
// once, a waker left after lines arrived fires at once, and a cleared one never.
TEST(LineQueue, WakerFiresOnceOnPushOrClose) {
  // The queue and its first sender; dropping the last sender is what closes the queue.
  auto [q, sender] = make_line_queue();
  int woken = 0;
  // Setting a waker on an empty queue does not fire it.
  q->on_ready([&] { ++woken; });
  EXPECT_EQ(woken, 0);
  EXPECT_TRUE(sender.send("a"));
  EXPECT_TRUE(sender.send("b"));
  // Two sends fire the waker only once: it is used up by the first.
  EXPECT_EQ(woken, 1);
  q->on_ready([&] { ++woken; });  // lines wait already
  EXPECT_EQ(woken, 2);
  bool closed = false;
  EXPECT_EQ(q->try_pop(closed), "a");
  EXPECT_EQ(q->try_pop(closed), "b");
  // An empty queue pops nothing, and `closed` stays false while a sender is alive.
  EXPECT_FALSE(q->try_pop(closed));
  q->on_ready([&] { ++woken; });
  q->clear_waker();
  EXPECT_TRUE(sender.send("c"));
  // The cleared waker never ran, so "c" arriving left the count at 2.
  EXPECT_EQ(woken, 2);
  // Empties the queue so the next waker has no waiting line to fire on at once.
  q->try_pop(closed);
  q->on_ready([&] { ++woken; });
  { LineSender last = std::move(sender); }  // the last sender goes: the queue closes
  // Dropping the last sender closes the queue and fires the waiting waker once.
  EXPECT_EQ(woken, 3);
  EXPECT_FALSE(q->try_pop(closed));
  // After the close, a pop returns no line and sets `closed`.
  EXPECT_TRUE(closed);
}

// A source of ANTHROPIC_API_KEY makes the member billed as "api"; "none" makes it a plan member.
Json init_line(const std::string& sid = "s-1", const std::string& source = "ANTHROPIC_API_KEY") {
  return {{"type", "system"}, {"subtype", "init"}, {"session_id", sid}, {"apiKeySource", source}};
}
Json text_line(const std::string& text) {
  return {{"type", "assistant"}, {"message", {{"content", Json::array({{{"type", "text"}, {"text", text}}})}}}};
}
// `cost` is the running total of the process so far; each turn is charged the growth of this
// total.
Json result_line(double cost, int64_t ms = 1200) {
  return {{"type", "result"}, {"is_error", false}, {"duration_ms", ms}, {"total_cost_usd", cost}};
}

// Starts turns against the fake program, scripted per start, and checks its command line,
// environment and input, plus the chat, status and rows they leave.
class ClaudeTurnTest : public ClaudeTest {
 protected:
  Status say(const std::string& text, MessageKind kind = MessageKind::me, const std::string& id = "m1") {
    // The empty braces send no pictures; the Status covers starting the turn, not its end.
    return run_turn(TurnRequest{hub, id, text, kind, {}});
  }
  bool idle_again() {
    // True once the member's status reads "idle" again within the default wait.
    return eventually([&] { return status() == "idle"; });
  }
};

TEST_F(ClaudeTurnTest, FirstMessageStartsClaudeWithItsCommandLineEnvironmentAndLine) {
  // The fake reads one input line, then writes init, a padded text and a result with a running
  // cost of 0.1.
  script(Json::array({{{"read", true}}, {{"out", init_line()}}, {{"out", text_line("  Aye, on it.  ")}},
                      {{"out", result_line(0.1)}}}));
  // Unset so the command line is built without it and has the 16 arguments checked below.
  unsetenv("PELK_CLAUDE_MODEL");
  ASSERT_TRUE(say("Chart the reef\nand report").ok());
  ASSERT_TRUE(eventually([&] { return !chat_of_kind("turn").empty(); }));

  auto c = calls();
  ASSERT_EQ(c.size(), 1u);
  auto argv = c[0]["argv"].get<std::vector<std::string>>();
  // 15 fixed arguments, then the system prompt as the 16th.
  ASSERT_EQ(argv.size(), 16u);
  std::vector<std::string> head(argv.begin(), argv.begin() + 15);
  // A PreToolUse hook on every tool (matcher "*") that runs the engine binary as "hook" with a
  // 660-second timeout, so each tool call is checked by the engine.
  std::string settings = "{\"hooks\":{\"PreToolUse\":[{\"hooks\":[{\"command\":\"\\\"" + std::string(PELK_BIN) +
                         "\\\" hook\",\"timeout\":660,\"type\":\"command\"}],\"matcher\":\"*\"}]}}";
  // An empty --setting-sources and a strict MCP config with no servers; only the settings given
  // here apply.
  EXPECT_EQ(head, (std::vector<std::string>{"-p", "--input-format", "stream-json", "--output-format", "stream-json",
                                            "--verbose", "--include-partial-messages", "--settings", settings,
                                            "--setting-sources", "", "--strict-mcp-config", "--mcp-config",
                                            "{\"mcpServers\":{}}", "--append-system-prompt"}));
  EXPECT_THAT(argv[15], StartsWith("You are Rook, Builder in the PELK squad. Your mission is \"Reef\""));

  const Json& env = c[0]["env"];
  // The engine binary's folder comes first on the child's PATH, so the agent can run `pelk`
  // itself.
  EXPECT_THAT(env["PATH"].get<std::string>(), StartsWith(fs::path(PELK_BIN).parent_path().string() + ":"));
  EXPECT_EQ(env["PELK_AGENT"], "m1");
  EXPECT_EQ(env["PELK_SOCK"], test::agent_sock_of(*hub));
  {
    // The child's token matches its session's, tying its hook calls to this member.
    EXPECT_EQ(env["PELK_TOKEN"], test::sessions_of(*hub).with("m1", [](const Session* s) { return s->token; }));
  }
  EXPECT_EQ(c[0]["cwd"], mission.string());
  EXPECT_EQ(c[0]["fds"], Json::array({0, 1, 2})) << "the child holds only its standard streams";

  std::ifstream in(record / "stdin.jsonl");
  std::string first;
  std::getline(in, first);
  // The message is sent as one stream-json user line, its newline escaped so the JSON stays on a
  // single line.
  EXPECT_EQ(first, "{\"message\":{\"content\":\"Chart the reef\\nand report\",\"role\":\"user\"},\"type\":\"user\"}");

  auto msgs = chat();
  ASSERT_EQ(msgs.size(), 3u);
  EXPECT_EQ(msgs[0]["kind"], "me");
  EXPECT_EQ(msgs[0]["text"], "Chart the reef\nand report");
  EXPECT_FALSE(msgs[0].contains("images"));
  EXPECT_EQ(msgs[1]["kind"], "text");
  // The agent's text is stored with its surrounding spaces trimmed.
  EXPECT_EQ(msgs[1]["text"], "Aye, on it.");
  EXPECT_EQ(msgs[2]["kind"], "turn");
  // ms is duration_ms from the result line, and tools and fail are zero for a turn without tool
  // calls.
  EXPECT_EQ(msgs[2]["ms"], 1200);
  EXPECT_EQ(msgs[2]["tools"], 0);
  EXPECT_EQ(msgs[2]["fail"], 0);
  EXPECT_DOUBLE_EQ(msgs[2]["cost"].get<double>(), 0.1);
  EXPECT_EQ(msgs[2]["plan"], false);

  EXPECT_TRUE(idle_again());
  EXPECT_EQ(session_id(), "s-1");
  auto db = test::lock_db(*hub);
  auto m = db->get_member("m1");
  // The task line is the first line of the message.
  EXPECT_EQ((*m)->task, "Chart the reef");
  EXPECT_EQ(db->get_setting("billing.m1"), "api");
}

TEST_F(ClaudeTurnTest, LaterMessagesGoToTheRunningProcessAndAnEndedOneIsResumed) {
  // As script 1, the fake writes init before reading, answers three lines with running totals
  // 0.10, 0.25 and 0.20, then exits on its own.
  script(Json::array({{{"out", init_line("s-7")}}, {{"read", true}}, {{"out", result_line(0.10)}},
                      {{"read", true}}, {{"out", result_line(0.25)}}, {{"read", true}}, {{"out", result_line(0.20)}},
                      {{"exit", 0}}}),
         1);
  ASSERT_TRUE(say("one").ok());
  ASSERT_TRUE(eventually([&] { return chat_of_kind("turn").size() == 1; }));
  ASSERT_TRUE(say("two", MessageKind::bottle).ok());
  ASSERT_TRUE(eventually([&] { return chat_of_kind("turn").size() == 2; }));
  // A running process takes the next line, so only one start is recorded.
  EXPECT_EQ(calls().size(), 1u) << "a running process takes the next line";
  ASSERT_TRUE(say("three", MessageKind::job).ok());
  // After the third result the script exits, so the wait also covers the process ending.
  ASSERT_TRUE(eventually([&] { return chat_of_kind("turn").size() == 3 && !running(); }));

  // The turns cost the differences of the running totals; a smaller total costs nothing.
  auto turns = chat_of_kind("turn");
  EXPECT_DOUBLE_EQ(turns[0]["cost"].get<double>(), 0.10);
  EXPECT_DOUBLE_EQ(turns[1]["cost"].get<double>(), 0.15);
  // The totals 0.10, 0.25 and 0.20 give turns of 0.10, 0.15 and 0 (0.20 is below 0.25, so the turn
  // costs nothing).
  EXPECT_DOUBLE_EQ(turns[2]["cost"].get<double>(), 0.0);
  std::vector<double> spent;
  for (auto& e : of_kind(events(), "spent")) spent.push_back(e["data"].get<double>());
  // The zero-cost third turn sends no spent event; the second event carries 0.25, the sum of the
  // first two turns.
  ASSERT_EQ(spent.size(), 2u);
  EXPECT_NEAR(spent[1], 0.25, 1e-9);
  {
    auto db = test::lock_db(*hub);
    auto today = db->spent_today();
    EXPECT_NEAR(*today, 0.25, 1e-9);
    auto m = db->get_member("m1");
    EXPECT_NEAR((*m)->cost, 0.25, 1e-9);
    EXPECT_EQ((*m)->task, "three") << "a bottle leaves the task line alone";
  }

  // The process has ended: the next message starts a new one that resumes.
  script(Json::array({{{"read", true}}, {{"out", result_line(0.05)}}}), 2);
  ASSERT_TRUE(say("four", MessageKind::job).ok());
  ASSERT_TRUE(eventually([&] { return chat_of_kind("turn").size() == 4; }));
  auto c = calls();
  ASSERT_EQ(c.size(), 2u);
  auto argv = c[1]["argv"].get<std::vector<std::string>>();
  // The 16 arguments of a fresh start plus "--resume" and the session id "s-7" from the first
  // process's init.
  ASSERT_EQ(argv.size(), 18u);
  EXPECT_EQ(argv[16], "--resume");
  EXPECT_EQ(argv[17], "s-7");
  EXPECT_DOUBLE_EQ(chat_of_kind("turn")[3]["cost"].get<double>(), 0.05) << "a new process counts its whole total";
  auto lines = stdin_lines();
  // The stdin record spans both processes: three lines to the first, then "four" to the second.
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[3]["message"]["content"], "four");
}

TEST_F(ClaudeTurnTest, StreamedTextContextUseAndAPlanMember) {
  // Builds a text_delta stream event, the partial text sent while a message is being written.
  Json delta = [](const char* t) {
    return Json{{"type", "stream_event"},
                {"event", {{"type", "content_block_delta"}, {"delta", {{"type", "text_delta"}, {"text", t}}}}}};
  }("Ahoy");
  Json start = {{"type", "stream_event"}, {"event", {{"type", "message_start"}}}};
  Json assistant = text_line("Ahoy there");
  assistant["message"]["usage"] = {{"input_tokens", 1000}, {"cache_read_input_tokens", 99000},
                                   {"cache_creation_input_tokens", 0}};
  Json result = result_line(0.15);
  result["modelUsage"] = {{"a", {{"contextWindow", 200000}}}, {"b", {{"contextWindow", 1000000}}}};
  // An apiKeySource of "none" makes m1 a plan member.
  script(Json::array({{{"out", init_line("s-2", "none")}}, {{"read", true}}, {{"out", start}}, {{"out", delta}},
                      {{"out", assistant}}, {{"out", result}}}));
  ASSERT_TRUE(say("hail").ok());
  ASSERT_TRUE(eventually([&] { return !chat_of_kind("turn").empty(); }));

  std::vector<std::string> streams;
  for (auto& e : of_kind(events(), "stream")) streams.push_back(e["data"]["text"]);
  EXPECT_THAT(streams, ElementsAre("Ahoy", "")) << "the preview, then cleared once by the finished message";

  auto turn = chat_of_kind("turn")[0];
  EXPECT_DOUBLE_EQ(turn["cost"].get<double>(), 0.15);
  EXPECT_EQ(turn["plan"], true);
  auto db = test::lock_db(*hub);
  auto m = db->get_member("m1");
  // (1000 + 99000 + 0) / 1000000: the larger of the two windows reported in modelUsage is used.
  EXPECT_NEAR((*m)->ctx, 100000.0 / 1000000.0, 1e-9) << "the largest window reported wins";
  EXPECT_NEAR((*m)->cost, 0.0, 1e-12) << "a plan member's turns add no spend";
  // Reads `seen` directly, since events() above already drained everything into it.
  EXPECT_TRUE(of_kind(seen, "spent").empty());
}

TEST_F(ClaudeTurnTest, AFailedTurnSendsTheMembersTodosToWaitWithItsLastWord) {
  sql("INSERT INTO tasks(id,title,col,island_id,crew_id,created) VALUES(7,'Fix the mast','doing','i1','m1',1)");
  Json failed = {{"type", "result"}, {"is_error", true}, {"duration_ms", 10}};
  // The first answer ends in an error result; the second read serves the retry, which ends well.
  script(Json::array({{{"read", true}}, {{"out", text_line("Trying")}}, {{"out", failed}}, {{"read", true}},
                      {{"out", text_line("Done")}}, {{"out", result_line(0)}}}));
  ASSERT_TRUE(say("Fix the mast", MessageKind::job).ok());
  ASSERT_TRUE(eventually([&] { return !chat_of_kind("error").empty() && status() == "idle"; }));
  EXPECT_EQ(chat_of_kind("error")[0]["text"], "The turn ended with an error.");
  auto ask = [&] {
    auto db = test::lock_db(*hub);
    auto tasks = db->list_tasks();
    return std::make_pair((*tasks)[0]["col"].get<std::string>(), (*tasks)[0]["ask"].get<std::string>());
  };
  EXPECT_EQ(ask(), std::make_pair(std::string("wait"),
                                  std::string("Rook stopped before finishing this. It failed: the turn ended with "
                                              "an error.")));

  sql("UPDATE tasks SET col='doing' WHERE id=7");
  ASSERT_TRUE(say("Try again", MessageKind::job).ok());
  ASSERT_TRUE(eventually([&] { return chat_of_kind("turn").size() == 2 && status() == "idle"; }));
  EXPECT_EQ(ask().second, "Rook stopped before finishing this. Their last word: \"Done\"");
}

// The end of a turn frees the member, and a free todo in 'doing' goes to it
// at once: the sessions code asks the dispatcher it was handed to run.
TEST_F(ClaudeTurnTest, AnEndedTurnHandsTheFreedMemberTheNextTodo) {
  sql("INSERT INTO tasks(id,title,col,island_id,crew_id,created) VALUES(7,'Fix the mast','doing','i1','m1',1),"
      "(8,'Tar the hull','doing','i1',NULL,2)");
  // The two reads after the result keep the process open to receive the handed-out job.
  script(Json::array({{{"read", true}}, {{"out", text_line("Mast fixed")}}, {{"out", result_line(0)}},
                      {{"read", true}}, {{"read", true}}}));
  ASSERT_TRUE(say("Fix the mast", MessageKind::job).ok());
  auto holder = [&] {
    auto db = test::lock_db(*hub);
    auto tasks = db->list_tasks();
    for (const auto& t : *tasks)
      if (t["id"] == 8) return t["crew_id"];
    return Json();
  };
  ASSERT_TRUE(eventually([&] { return holder() == "m1"; }));
  ASSERT_TRUE(eventually([&] { return stdin_lines().size() == 2; }));
  // The job goes to the same running process as its second input line, tagged with its number and
  // the board.
  EXPECT_THAT(stdin_lines()[1].dump(), HasSubstr("[Job #8 from the board] Tar the hull"));
}

TEST_F(ClaudeTurnTest, AProcessThatDiesWithErrorOutputWentBelow) {
  // It also leaves a grandchild in a session of its own holding the pipes
  // for 40 s: the exit is still seen, long before.
  script(Json::array({{{"hold_pipes", 40}}, {{"err", "boom: no credentials"}}, {{"read", true}}, {{"exit", 1}}}));
  auto started = std::chrono::steady_clock::now();
  ASSERT_TRUE(say("go").ok());
  // Right after say returns, the member already shows as working, before the process answers.
  EXPECT_EQ(status(), "working");
  ASSERT_TRUE(eventually([&] { return !running(); }, 30000));
  // The exit is seen well before the 40 s the grandchild holds the pipes.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(30000));
  EXPECT_EQ(status(), "idle");
  auto errors = chat_of_kind("error");
  ASSERT_EQ(errors.size(), 1u);
  // A non-zero exit posts the stderr text as "<name> went below: …".
  EXPECT_EQ(errors[0]["text"], "Rook went below: boom: no credentials");
}

TEST_F(ClaudeTurnTest, ACleanExitOrAStopPostsNothing) {
  // Start 1 warns on stderr, takes the line and exits cleanly without answering it; start 2 takes
  // the line and then sleeps.
  script(Json::array({{{"err", "just a warning"}}, {{"read", true}}, {{"exit", 0}}}), 1);
  script(Json::array({{{"err", "killed soon"}}, {{"read", true}}, {{"sleep", 30}}}), 2);
  ASSERT_TRUE(say("go").ok());
  // The first took the line and ended without answering it: the line goes
  // to the second, and the chat is told nothing.
  ASSERT_TRUE(eventually([&] { return stdin_lines().size() == 2; }));
  // The second process gets exactly the same line.
  EXPECT_EQ(stdin_lines()[1], stdin_lines()[0]);
  ASSERT_TRUE(say("again").ok());
  ASSERT_TRUE(eventually([&] { return stdin_lines().size() == 3; }));
  stop_member(*hub, "m1");
  ASSERT_TRUE(eventually([&] { return status() == "idle" && live_agent_count() == 0; }));
  // Neither the clean exit with stderr output nor the stop posted an error.
  EXPECT_TRUE(chat_of_kind("error").empty());
}

// A fired member leaves nothing behind in the engine's tables: neither its
// session nor the lock that keeps its starts one at a time.
TEST_F(ClaudeTurnTest, FiringAMemberDropsItsSessionAndStartLock) {
  add_member("m2", "Vale");
  // The process takes the line, then sleeps 30 s, so it is still running when fired.
  script(Json::array({{{"read", true}}, {{"sleep", 30}}}));
  const size_t before = start_lock_count();
  ASSERT_TRUE(say("go", MessageKind::me, "m2").ok());
  ASSERT_TRUE(eventually([&] { return running("m2"); }));
  // Each running member holds one start lock in the engine's table.
  EXPECT_EQ(start_lock_count(), before + 1);
  auto fired = command(*hub, "crew.fire", {{"id", "m2"}});
  ASSERT_TRUE(fired.ok()) << fired.error().full();
  EXPECT_EQ(start_lock_count(), before);
  // "" means no session is left for m2, not just an idle one.
  EXPECT_EQ(status("m2"), "");
  ASSERT_TRUE(eventually([&] { return live_agent_count() == 0; }));
}

TEST_F(ClaudeTurnTest, StopThenSayAtOnceDeliversTheMessageToANewProcess) {
  // The first process takes a line and then sleeps, so only the stop can end it.
  script(Json::array({{{"read", true}}, {{"sleep", 30}}}), 1);
  ASSERT_TRUE(say("first").ok());
  ASSERT_TRUE(eventually([&] { return stdin_lines().size() == 1; }));
  stop_member(*hub, "m1");
  // Sent right after the stop, before the old process has surely exited.
  ASSERT_TRUE(say("second").ok());
  ASSERT_TRUE(eventually([&] { return stdin_lines().size() == 2 && !chat_of_kind("turn").empty(); }));
  // The old process's exit watch must not take the new process's handles.
  std::this_thread::sleep_for(std::chrono::milliseconds(700));
  EXPECT_TRUE(running());
  EXPECT_EQ(stdin_lines()[1]["message"]["content"], "second");
  EXPECT_EQ(calls().size(), 2u);
  // Exactly one live process: the new one.
  EXPECT_EQ(live_agent_count(), 1u);
}

// The first process answers one line, lets go of its input and ends when
// told: a line sent in between finds no reader, as one sent to a program that
// has just ended by itself does, and goes to a new process instead.
TEST_F(ClaudeTurnTest, ALineSentAsTheProgramEndsByItselfReachesANewProcess) {
  // It answers, closes its input, which leaves stdin.closed in the record folder, then waits for
  // the file "go" before exiting.
  script(Json::array({{{"read", true}}, {{"out", result_line(0)}}, {{"close_stdin", true}}, {{"wait_for", "go"}},
                      {{"exit", 0}}}),
         1);
  ASSERT_TRUE(say("first").ok());
  // Wait until the input is closed, so "second" is sent while the old process still lives but no
  // longer reads.
  ASSERT_TRUE(eventually([&] { return fs::exists(record / "stdin.closed"); }));
  ASSERT_TRUE(say("second").ok());
  // Creating "go" lets the first process exit.
  std::ofstream(record / "go").flush();
  ASSERT_TRUE(eventually([&] { return stdin_lines().size() == 2; })) << chat().size();
  EXPECT_EQ(stdin_lines()[1]["message"]["content"], "second");
  EXPECT_EQ(calls().size(), 2u);
  EXPECT_TRUE(chat_of_kind("error").empty());
  // Both messages are posted once each, and no error shows for the first process's clean exit.
  EXPECT_EQ(chat_of_kind("me").size(), 2u);
}

TEST_F(ClaudeTurnTest, AResumeThatFailsBeforeItsInitLineForgetsTheSession) {
  // A stored session id makes the next start try to resume it.
  sql("UPDATE crew SET session_id='gone' WHERE id='m1'");
  // The resume fails with an error before any init line arrives.
  script(Json::array({{{"err", "No conversation found with session ID: gone"}}, {{"exit", 1}}}), 1);
  ASSERT_TRUE(say("hello").ok());
  ASSERT_TRUE(eventually([&] { return !running() && !chat_of_kind("error").empty(); }));
  // A resume that fails before its init line clears the stored session id.
  EXPECT_EQ(session_id(), std::nullopt);
  ASSERT_TRUE(say("hello again").ok());
  ASSERT_TRUE(eventually([&] { return calls().size() == 2; }));
  auto argv = calls()[1]["argv"].get<std::vector<std::string>>();
  // The next start is a fresh session with the 16 arguments.
  EXPECT_EQ(argv.size(), 16u) << "a fresh session, no --resume";
}

TEST_F(ClaudeTurnTest, BadOutputLinesAreSkipped) {
  // Of the lines after the read, only the text_line "Still here" becomes a text message; the
  // others are dropped without ending the turn, which still reaches its result.
  script(Json::array({{{"read", true}},
                      {{"out", "a warning, not JSON"}},
                      {{"raw", "{\"type\":\"assistant\",\"message\":{\"content\":[{\"type\":\"text\",\"text\":\"\xc3\xbf\"}]}}\n"}},
                      {{"out", ""}},
                      {{"out", text_line("Still here")}},
                      {{"out", result_line(0)}}}));
  ASSERT_TRUE(say("go").ok());
  ASSERT_TRUE(eventually([&] { return !chat_of_kind("turn").empty(); }));
  auto texts = chat_of_kind("text");
  ASSERT_EQ(texts.size(), 1u);
  EXPECT_EQ(texts[0]["text"], "Still here");
}

TEST_F(ClaudeTurnTest, RefusalsAndStartFailures) {
  // An unknown member id is refused.
  EXPECT_EQ(say("x", MessageKind::me, "nobody").error().text, "No such squad member.");
  add_member("m2", "Gull", "Builder", "aider");
  // The one empty object is a picture, which only Claude Code members can take; "aider" members
  // are refused.
  EXPECT_EQ(run_turn(TurnRequest{hub, "m2", "x", MessageKind::me, {Json::object()}}).error().text,
            "Gull runs in a terminal, which can't take pictures. Only Claude Code chats can.");
  {
    // A member held by the breaker is refused before anything is posted.
    test::sessions_of(*hub).insert_session("m1", [](Session& s) { s.streak.tripped = true; });
  }
  EXPECT_EQ(say("x").error().text, "Rook is held by the breaker. Let them carry on, or stop them, first.");
  EXPECT_TRUE(chat().empty());
  {
    test::sessions_of(*hub).with("m1", [](Session* s) { s->streak.tripped = false; });
  }
  // With nothing on PATH, the start fails and the system error text is quoted in the refusal.
  setenv("PATH", "/nonexistent", 1);
  EXPECT_EQ(say("x").error().text,
            "Couldn't start claude: No such file or directory. Is Claude Code installed and on your PATH?");
  // The message is stored before the start is tried, so it stays in the chat after the failure.
  EXPECT_EQ(chat().size(), 1u) << "the message is posted before the start";
  EXPECT_FALSE(running());
}

TEST_F(ClaudeTurnTest, KillAllAgentsEndsEveryProcess) {
  add_member("m2", "Gull");
  // Both members' processes read one line, then sleep 30 s.
  script(Json::array({{{"read", true}}, {{"sleep", 30}}}));
  ASSERT_TRUE(say("a").ok());
  ASSERT_TRUE(say("b", MessageKind::me, "m2").ok());
  // Both lines read means both processes are live.
  ASSERT_TRUE(eventually([&] { return stdin_lines().size() == 2; }));
  EXPECT_EQ(live_agent_count(), 2u);
  kill_all_agents();
  ASSERT_TRUE(eventually([&] { return !running("m1") && !running("m2"); }));
  // A killed member ends idle, not held, and no session is lost.
  EXPECT_EQ(status("m1"), "idle");
}

}  // namespace
}  // namespace pelk::testing
