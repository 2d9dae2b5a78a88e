// Terminal members on a real pseudo-terminal running the fake terminal engine.
#include <signal.h>
#include <sys/wait.h>

#include <chrono>

#include "commands/commands.h"
#include "hub/member_state.h"
#include "hub/session_table.h"
#include "sessions/stop_member.h"
#include "sessions/turn_start.h"
#include "terminal_fixture.h"

namespace pelk::testing {
namespace {

using std::chrono::steady_clock;

// Counts matches that may overlap, since each search restarts one character past the last hit:
// count_of("xxx", "xx") is 2.
size_t count_of(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

TEST_F(TerminalTest, OpensTypesResizesAndEnds) {
  auto first = ok("pty.open", {{"id", member}});
  ASSERT_TRUE(first.contains("scrollback"));
  ASSERT_TRUE(saw("PID "));
  // The fake program prints rows first, then columns; 30 by 100 is the size a fresh terminal gets.
  EXPECT_NE(out[member].find("SIZE 30 100"), std::string::npos) << out[member];
  EXPECT_NE(out[member].find("TERM xterm-256color"), std::string::npos);

  // A second open starts nothing new and hands back what was printed.
  auto again = ok("pty.open", {{"id", member}});
  // The reply's scrollback is base64 of everything printed so far, so the startup "READY" line is
  // in it.
  EXPECT_NE(from_base64(again["scrollback"]).find("READY"), std::string::npos);

  ok("pty.input", {{"id", member}, {"data", "hello there\r"}});
  EXPECT_TRUE(saw("GOT hello there"));

  // Sizes are clamped; a size that is no integer falls back to the default.
  ok("pty.resize", {{"id", member}, {"cols", 10}, {"rows", 1000}});
  ok("pty.input", {{"id", member}, {"data", "size\r"}});
  // Rows 1000 are clamped down to 200 and cols 10 are raised to 20.
  EXPECT_TRUE(saw("SIZE 200 20"));
  ok("pty.resize", {{"id", member}, {"cols", "120"}, {"rows", 40}});
  ok("pty.input", {{"id", member}, {"data", "size\r"}});
  // Cols given as the string "120" are not an integer, so they fall back to 100 while rows 40 are
  // kept.
  EXPECT_TRUE(saw("SIZE 40 100"));
  ok("pty.resize", {{"id", member}, {"cols", 1.5}, {"rows", -3}});
  ok("pty.input", {{"id", member}, {"data", "size\r"}});
  // Both 1.5 and -3 fall back to the defaults; the count must reach 2 because the startup line
  // already printed "SIZE 30 100" once.
  EXPECT_TRUE(wait_for([&] { return count_of(out[member], "SIZE 30 100") == 2; })) << out[member];
  // One "READY" shows that neither the second open nor a resize restarted the program.
  EXPECT_EQ(count_of(out[member], "READY"), 1u);

  // The program exits: "pty_end", then the member at rest.
  pid_t pid = number_after("PID");
  ok("pty.input", {{"id", member}, {"data", "bye\r"}});
  ASSERT_TRUE(wait_for([&] { return ended(member); }));
  // The member's view follows the end, at rest.
  EXPECT_TRUE(wait_for([&] {
    bool after_end = false;
    for (auto& e : events) {
      if (e["type"] == "pty_end") after_end = true;
      if (after_end && e["type"] == "crew" && e["data"]["status"] == "idle" && e["data"]["station"] == "rest")
        return true;
    }
    return false;
  }));
  // A zombie still answers kill(pid, 0), so -1 here means the child was waited for, not only
  // ended.
  EXPECT_EQ(::kill(pid, 0), -1) << "the program was not reaped";
  // Without a terminal, input and resizing do nothing.
  EXPECT_EQ(ok("pty.input", {{"id", member}, {"data", "x"}}), Json::object());
  EXPECT_EQ(ok("pty.resize", {{"id", member}, {"cols", 80}}), Json::object());
}

TEST_F(TerminalTest, ScrollbackKeepsTheLast256KiB) {
  ok("pty.open", {{"id", member}});
  ASSERT_TRUE(saw("PID "));
  ok("pty.input", {{"id", member}, {"data", "flood 300000\r"}});
  // The wait ensures all 300000 bytes have come through the events before the scrollback is
  // fetched.
  ASSERT_TRUE(wait_for([&] { return count_of(out[member], "x") >= 300000; }));
  std::string back = from_base64(ok("pty.open", {{"id", member}})["scrollback"]);
  // 262144 bytes is 256 KiB; the scrollback must be exactly the tail of the streamed output, older
  // bytes dropped.
  ASSERT_EQ(back.size(), 262144u);
  EXPECT_EQ(back, out[member].substr(out[member].size() - 262144));
}

// Moving a job to "doing" with an idle member types the job into its terminal, opening one if
// needed.
TEST_F(TerminalTest, QuietWorkingMemberHandsItsTodoBack) {
  auto todo = ok("task.add", {{"title", "Paint the hull"}})["id"].get<int64_t>();
  ok("task.move", {{"id", todo}, {"col", "doing"}});
  // The job is typed into the member's terminal, which opens for it.
  ASSERT_TRUE(saw("GOT "));
  EXPECT_NE(out[member].find("Paint the hull"), std::string::npos);
  ASSERT_TRUE(wait_for([&] { return last_crew_state(member) == "working/work/working"; }));

  // The fixture sets the quiet limit to one second, so the fake program's silence after echoing
  // the job soon trips it.
  ASSERT_TRUE(wait_for([&] { return last_crew_state(member) == "waiting/cabin/gone quiet"; }));
  auto tasks = ok("state")["tasks"];
  ASSERT_EQ(tasks.size(), 1u);
  EXPECT_EQ(tasks[0]["col"], "wait");
  EXPECT_EQ(tasks[0]["crew_id"], member);
  EXPECT_EQ(tasks[0]["ask"],
            "Tess stopped before finishing this. Their terminal has been quiet for a while. Open the shell: "
            "they may be done, waiting at a prompt, or still building.");

  // The commander's answer gives it back to the member, typed in.
  ok("task.answer", {{"id", todo}, {"text", "Use the red paint"}});
  EXPECT_TRUE(saw("Use the red paint"));
  EXPECT_TRUE(wait_for([&] { return last_crew_state(member) == "working/work/working"; }));
}

TEST_F(TerminalTest, OnlyWorkingMembersAreMarkedQuiet) {
  std::string asking = hire("Ward");
  for (const auto& id : {member, asking}) ok("pty.open", {{"id", id}});
  ASSERT_TRUE(saw("PID ") && saw("PID ", asking));
  // Ward is put in "waiting" by hand, while Tess stays idle; neither is working.
  set_member_state(*hub, asking, MemberStatus::waiting, StationLabel{"cabin", "needs you"});
  std::this_thread::sleep_for(std::chrono::milliseconds(3500));  // past the limit and a watch round
  pump_events();
  // After more than three times the quiet limit, the idle member keeps its state and is not marked
  // "gone quiet".
  EXPECT_EQ(last_crew_state(member), "idle/rest/off watch");
  EXPECT_EQ(last_crew_state(asking), "waiting/cabin/needs you");
}

TEST_F(TerminalTest, StopAndFireEndTheProgramEvenWhenAGrandchildHoldsTheTerminal) {
  for (const std::string command : {"crew.stop", "crew.fire"}) {
    SCOPED_TRACE(command);
    // A fired member can't be reused, so "crew.fire" runs on a freshly hired Finn while
    // "crew.stop" uses Tess.
    std::string id = command == "crew.stop" ? member : hire("Finn");
    ok("pty.open", {{"id", id}});
    ASSERT_TRUE(saw("PID ", id));
    pid_t pid = number_after("PID", id);
    // "hold" makes the program start a grandchild that keeps the terminal open and prints its pid
    // after "HOLDER".
    ok("pty.input", {{"id", id}, {"data", "hold\r"}});
    ASSERT_TRUE(saw("HOLDER ", id));
    pid_t holder = number_after("HOLDER", id);
    ASSERT_GT(holder, 0);

    ok(command, {{"id", id}});
    // The 20 s limit is shorter than the holder's own 30 s life, so "pty_end" can't come from the
    // holder leaving by itself.
    bool over = wait_for([&] { return ended(id); }, 20000);  // well before the holder's 30 s
    ::kill(holder, SIGKILL);
    ASSERT_TRUE(over);
    EXPECT_EQ(::kill(pid, 0), -1) << "the program still runs";
    // Only a stopped member is still listed afterwards; a fired one has no state left to check.
    if (command == "crew.stop") EXPECT_TRUE(wait_for([&] { return last_crew_state(id) == "idle/rest/off watch"; }));
  }
}

TEST_F(TerminalTest, InputToAProgramThatDoesNotReadNeverBlocks) {
  ok("pty.open", {{"id", member}});
  ASSERT_TRUE(saw("PID "));
  // After "stall" the program no longer reads its input, so the terminal's buffer fills.
  ok("pty.input", {{"id", member}, {"data", "stall\r"}});
  ASSERT_TRUE(saw("STALLED"));
  std::string block(60000, 'a');
  auto start = steady_clock::now();
  int refused = 0;
  for (int i = 0; i < 30; ++i) {
    // command() is used rather than ok(), because some of the 30 blocks of 60000 bytes (about 1.8
    // MB) are expected to be refused.
    auto r = command(*hub, "pty.input", {{"id", member}, {"data", block}});
    if (!r.ok()) ++refused;
    ok("state");  // the sessions lock stays free for everyone else
  }
  EXPECT_LT(steady_clock::now() - start, std::chrono::seconds(20));
  EXPECT_GT(refused, 0) << "unread input has no bound";
  ok("crew.stop", {{"id", member}});
  EXPECT_TRUE(wait_for([&] { return ended(member); }));
}

TEST_F(TerminalTest, OrdersFromSquadmatesCarryNoControlCharacters) {
  ok("pty.open", {{"id", member}});
  ASSERT_TRUE(saw("PID "));
  // Ctrl-C and an escape sequence in an order would interrupt the program
  // and move its cursor; they are dropped, tab stays.
  auto st = wake(hub, member, "left\x03 right\x1b[A\tend", MessageKind::bottle);
  ASSERT_TRUE(st.ok()) << st.error().full();
  EXPECT_TRUE(saw("GOT left right[A\tend")) << out[member];
  EXPECT_TRUE(wait_for([&] { return last_crew_state(member) == "working/work/working"; }));
  // The commander's own keys go through unchanged: Ctrl-C ends the program.
  ok("pty.input", {{"id", member}, {"data", "\x03"}});
  EXPECT_TRUE(wait_for([&] { return ended(member); }));
}

TEST_F(TerminalTest, ANewTerminalOutlivesTheOldOnesEnd) {
  ok("pty.open", {{"id", member}});
  ASSERT_TRUE(saw("PID "));
  // Ending the first terminal and opening a second one right after leaves the old pump ending
  // while the new one runs.
  stop_member(*hub, member);
  ok("pty.open", {{"id", member}});
  ASSERT_TRUE(wait_for([&] { return count_of(out[member], "PID ") == 2; }));
  // By now any late end of the old pump would have taken the new terminal with it, so input
  // reaching it proves it didn't.
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));  // the old pump has long ended
  ok("pty.input", {{"id", member}, {"data", "still here\r"}});
  EXPECT_TRUE(saw("GOT still here"));
}

TEST_F(TerminalTest, OpenRefusals) {
  // Rows are written straight into the table, skipping crew.hire's checks: a chat engine, an
  // engine of blanks, a program not on PATH, and a mission id that matches no island.
  sql("INSERT INTO crew(id,name,engine,role,island_id,lane,face,created) VALUES('c1','Cody','claude','Builder',?1,"
      "'HOST','gunner',1),('b1','Blank',' \t ','Builder',?1,'HOST','gunner',1),('n1','Nemo','nosuchprog',"
      "'Builder',?1,'HOST','gunner',1),('g1','Ghost','faketerm','Builder','gone','HOST','gunner',1)",
      {island});
  EXPECT_EQ(refused("pty.open", {{"id", "nobody"}}), "No such squad member.");
  EXPECT_EQ(refused("pty.open", {{"id", "c1"}}), "Cody talks in chat. The shell is for other engines.");
  EXPECT_EQ(refused("pty.open", {{"id", "b1"}}), "No engine command.");
  EXPECT_EQ(refused("pty.open", {{"id", "g1"}}), "That squad member's mission is gone.");
  EXPECT_EQ(refused("pty.open", {{"id", "n1"}}),
            "Couldn't start nosuchprog: No such file or directory. Is it installed and on your PATH?");
  for (const char* id : {"c1", "b1", "n1", "g1"}) {
    // Each refusal must leave either no session or a session without a terminal.
    bool no_terminal = test::sessions_of(*hub).with(id, [](const Session* s) { return !s || !s->terminal; });
    EXPECT_TRUE(no_terminal) << id;
  }
}

TEST_F(TerminalTest, ExtraWordsOfTheEngineTextAreArguments) {
  sql("UPDATE crew SET engine='faketerm --fast  two' WHERE id=?1", {member});
  ok("pty.open", {{"id", member}});
  // The engine text is split on whitespace, so the double space yields no empty argument.
  EXPECT_TRUE(saw("ARGS --fast two"));
}

}  // namespace
}  // namespace pelk::testing
