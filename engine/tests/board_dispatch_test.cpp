// Dispatch of free todos, answers on waiting todos and stopped members.
#include <boost/asio/io_context.hpp>

#include "board_fixture.h"
#include "commands/commands.h"
#include "commands/dispatch.h"
#include "hub/blocking_pool.h"
#include "hub/blocking_work.h"
#include "hub/broadcast.h"
#include "hub/dispatcher.h"
#include "hub/member_stopped.h"
#include "hub/run_later.h"
#include "hub/session_table.h"

namespace pelk::testing {
namespace {

class BoardDispatchTest : public BoardTest {
 protected:
  // Moves a todo into 'doing' without running the dispatcher.
  void doing(int64_t id) { sql("UPDATE tasks SET col='doing' WHERE id=?1", {id}); }
  // Sets the member's session status to idle, so the dispatcher counts it free again without a
  // finished turn.
  void idle(const std::string& member) {
    test::sessions_of(*hub).insert_session(member, [](Session& s) { s.status = MemberStatus::idle; });
  }
};

TEST_F(BoardDispatchTest, JobTextAndUrgentFirst) {
  std::string a = mission("alpha");
  int64_t low = todo("Low", {{"island_id", a}});
  int64_t high = todo("High", {{"island_id", a}, {"pri", true}, {"note", "  mind the gap "}});
  doing(low);
  doing(high);
  sql("UPDATE tasks SET answer='use the blue one' WHERE id=?1", {high});
  auto sub = test::events_of(*hub).subscribe();
  std::string m = hire("Gunner", a);
  EXPECT_EQ(task(high)["crew_id"], m);
  EXPECT_TRUE(task(low)["crew_id"].is_null());
  auto msgs = chat(m);
  ASSERT_EQ(msgs.size(), 1u);
  EXPECT_EQ(msgs[0]["kind"], "job");
  std::string n = std::to_string(high);
  EXPECT_EQ(msgs[0]["text"], "[Job #" + n + " from the board] High\nNotes from the commander: mind the gap\n"
                             "The commander already answered a question on this: use the blue one\n"
                             "If you can't finish it without the commander, run: pelk todo ask " + n +
                             " \"<one clear question>\" and stop.\nWhen it's done, run: pelk todo done " + n +
                             " --proof \"<the test run or check that proves it>\"");
  EXPECT_EQ(status(m), "working");
  auto t = toasts(drain(*sub));
  EXPECT_EQ(t.back(), "Gunner picked up #" + n + ": High");
}

// Members are inserted by SQL so no dispatch runs at hire, with created 1 to 6 setting their age;
// each pick below leaves that member busy, so the candidates shrink by one per run.
TEST_F(BoardDispatchTest, WhoGetsPicked) {
  std::string a = mission("alpha");
  std::string b = mission("beta");
  sql("INSERT INTO crew(id,name,engine,role,island_id,lane,face,created) VALUES"
      "('cap','Cap','claude','Captain',?1,'WRITE','f',1),"
      "('aider','Aider','fake_term','Builder',?1,'WRITE','f',2),"
      "('look','Look','claude','Recon',?1,'READ','f',3),"
      "('edit1','Edit1','claude','Builder',?1,'WRITE','f',4),"
      "('edit2','Edit2','claude','Builder',?1,'WRITE','f',5),"
      "('far','Far','claude','Builder',?2,'WRITE','f',6)",
      {a, b});
  auto run = [&](Json fields) {
    int64_t id = todo("job", fields);
    doing(id);
    dispatch_todos(*hub);
    Json who = task(id)["crew_id"];
    return who.is_null() ? std::string("nobody") : who.get<std::string>();
  };
  EXPECT_EQ(run({{"island_id", a}}), "edit1");   // Claude Code on edit, first hired
  EXPECT_EQ(run({{"island_id", a}}), "edit2");
  EXPECT_EQ(run({{"island_id", a}}), "look");    // look lane before another engine
  EXPECT_EQ(run({{"island_id", a}}), "aider");
  EXPECT_EQ(run({{"island_id", a}}), "nobody");  // never the leader
  EXPECT_EQ(run(Json::object()), "far");         // no mission: any mission
  // The wanted member is busy: nobody else takes it, later todos still go out.
  idle("far");
  sql("UPDATE tasks SET col='done' WHERE crew_id='edit1'");
  idle("edit1");
  // wanted names edit2, who is busy, so it waits for edit2 instead of going to the free edit1.
  int64_t wanted = todo("wanted", {{"want", "edit2"}});
  doing(wanted);
  int64_t next = todo("next", {{"island_id", a}});
  doing(next);
  dispatch_todos(*hub);
  EXPECT_TRUE(task(wanted)["crew_id"].is_null());
  // edit1 takes the oldest free todo of the mission (left over above), not the wanted one.
  EXPECT_TRUE(task(next)["crew_id"].is_null());
  EXPECT_EQ(chat("edit1").size(), 2u);
  // Caught in the net: never picked.
  {
    // A tripped streak keeps far out even though its session is idle.
    test::sessions_of(*hub).insert_session("far", [](Session& s) { s.streak.tripped = true; });
  }
  EXPECT_EQ(run({{"island_id", b}}), "nobody");
}

TEST_F(BoardDispatchTest, WaitingBehindAnUnfinishedTodo) {
  std::string a = mission("alpha");
  int64_t first = todo("first", {{"island_id", a}});
  int64_t second = todo("second", {{"island_id", a}, {"after", first}});
  int64_t orphan = todo("orphan", {{"island_id", a}});
  int64_t gone = todo("gone");
  ok("task.edit", {{"id", orphan}, {"after", gone}});
  ok("task.delete", {{"id", gone}});
  doing(second);
  std::string m1 = hire("One", a);
  EXPECT_TRUE(task(second)["crew_id"].is_null());
  doing(orphan);
  dispatch_todos(*hub);
  EXPECT_EQ(task(orphan)["crew_id"], m1);
  std::string m2 = hire("Two", a);
  EXPECT_TRUE(task(second)["crew_id"].is_null());
  // Closing first with a proof runs the dispatcher, and Two, still free, takes second.
  ok("task.move", {{"id", first}, {"col", "done"}, {"proof", "checked by hand twice"}});
  EXPECT_EQ(task(second)["crew_id"], m2);
}

// Stray, hired first, is offered first but its mission row is gone; the failure becomes a toast,
// Stray is skipped, and the same run gives first to Good, after which second stays free with no
// one left to take it.
TEST_F(BoardDispatchTest, AMemberThatCannotTakeItIsLeftOutAndTheRunGoesOn) {
  std::string a = mission("alpha");
  std::string b = mission("beta");
  std::string stray = hire("Stray", b);
  std::string good = hire("Good", a);
  sql("DELETE FROM islands WHERE id=?1", {b});  // Stray's mission is gone: its turn cannot start
  int64_t first = todo("first");
  int64_t second = todo("second");
  doing(first);
  doing(second);
  auto sub = test::events_of(*hub).subscribe();
  dispatch_todos(*hub);
  auto ev = drain(*sub);
  auto t = toasts(ev);
  ASSERT_GE(t.size(), 2u);
  EXPECT_EQ(t[0], "Couldn't give #" + std::to_string(first) + " to Stray: That squad member's mission is gone.");
  EXPECT_EQ(task(first)["crew_id"], good);  // the next pass gave it to Good
  EXPECT_TRUE(task(second)["crew_id"].is_null());
  EXPECT_TRUE(chat(stray).empty());
}

TEST_F(BoardDispatchTest, ManyTodosAndMembersAtOnceNeverShareATodo) {
  std::string a = mission("alpha");
  std::vector<std::string> crew;
  for (int i = 0; i < 12; ++i) crew.push_back(hire("M" + std::to_string(i), a));
  std::vector<int64_t> ids;
  for (int i = 0; i < 30; ++i) ids.push_back(todo("t" + std::to_string(i), {{"island_id", a}}));
  std::vector<std::thread> movers;
  for (int64_t id : ids) movers.emplace_back([&, id] { (void)command(*hub, "task.move", {{"id", id}, {"col", "doing"}}); });
  for (int i = 0; i < 4; ++i) movers.emplace_back([&] { dispatch_todos(*hub); });
  for (auto& m : movers) m.join();

  std::map<std::string, int> per_member;
  int held = 0;
  for (int64_t id : ids) {
    Json who = task(id)["crew_id"];
    if (who.is_null()) continue;
    ++held;
    ++per_member[who.get<std::string>()];
  }
  EXPECT_EQ(held, 12);
  for (const auto& m : crew) {
    EXPECT_EQ(per_member[m], 1) << m;
    size_t jobs = 0;
    for (const auto& msg : chat(m)) jobs += msg["kind"] == "job";
    EXPECT_EQ(jobs, 1u) << m << " got more than one job";
  }
}

// A job claimed while the pool for blocking work is stopping is dropped with
// the pool's unstarted work: it goes back on the board, not left held by a
// member who never heard of it.
TEST_F(BoardDispatchTest, AJobThePoolDropsGoesBackOnTheBoard) {
  std::string a = mission("alpha");
  std::string m = hire("Gunner", a);
  // The pool is stopped before the run, so the claim's work is dropped unstarted; it is unset
  // afterwards so the stopped pool does not stay installed.
  auto pool = std::make_shared<BlockingPool>();
  pool->stop();
  set_blocking_pool(*hub, pool);
  int64_t id = todo("never sent", {{"island_id", a}});
  doing(id);
  auto sub = test::events_of(*hub).subscribe();
  dispatch_todos(*hub);
  set_blocking_pool(*hub, nullptr);
  auto ev = drain(*sub);
  EXPECT_EQ(toasts(ev), (std::vector<std::string>{"Couldn't give #" + std::to_string(id) +
                                                  " to Gunner: the engine is stopping"}));
  EXPECT_EQ(of_kind(ev, "tasks").size(), 2u);  // the claim, then the release
  EXPECT_TRUE(task(id)["crew_id"].is_null());
  EXPECT_TRUE(chat(m).empty());
  // The member never received the job, so it stays idle.
  EXPECT_EQ(status(m), "idle");
}

TEST_F(BoardDispatchTest, StoppedMembersTodosComeBackToTheCommander) {
  std::string a = mission("alpha");
  sql("INSERT INTO crew(id,name,engine,role,island_id,lane,face,created) VALUES('g','Gunner','claude','B',?1,'WRITE','f',1)",
      {a});
  int64_t t1 = todo("one");
  int64_t t2 = todo("two");
  int64_t done = todo("three");
  sql("UPDATE tasks SET col='doing', crew_id='g' WHERE id IN (?1,?2,?3)", {t1, t2, done});
  sql("UPDATE tasks SET col='done' WHERE id=?1", {done});
  auto sub = test::events_of(*hub).subscribe();
  member_stopped(*hub, "g", std::string(1000, 'r'));
  auto ev = drain(*sub);
  EXPECT_EQ(of_kind(ev, "tasks").size(), 1u);
  EXPECT_EQ(toasts(ev), (std::vector<std::string>{"#" + std::to_string(t1) + " needs you: Gunner stopped",
                                                  "#" + std::to_string(t2) + " needs you: Gunner stopped"}));
  for (int64_t id : {t1, t2}) {
    Json t = task(id);
    EXPECT_EQ(t["col"], "wait");
    EXPECT_EQ(t["crew_id"], "g");
    EXPECT_EQ(t["ask"], "Gunner stopped before finishing this. " + std::string(400, 'r') + "…");
  }
  EXPECT_EQ(task(done)["col"], "done");  // closed in the meantime: left alone
  // A second stop finds nothing of g's in 'doing', so nothing is sent.
  member_stopped(*hub, "g", "again");
  EXPECT_TRUE(drain(*sub).empty());

  // A member id with no crew row gets the generic name, and a short reason is kept whole.
  sql("UPDATE tasks SET col='doing', crew_id='ghost' WHERE id=?1", {t1});
  member_stopped(*hub, "ghost", "gone");
  EXPECT_EQ(task(t1)["ask"], "A squad member stopped before finishing this. gone");
}

TEST_F(BoardDispatchTest, AnswerGivesTheTodoBackToAFreeMember) {
  std::string a = mission("alpha");
  std::string m = hire("Gunner", a);
  std::string other = hire("Other", a);
  int64_t id = todo("Ask me");
  EXPECT_EQ(refused("task.answer", {{"id", 999}, {"text", "x"}}), "No such todo.");
  EXPECT_EQ(refused("task.answer", {{"id", id}, {"text", "x"}}), "That todo isn't waiting on you.");
  sql("UPDATE tasks SET col='wait', crew_id=?1, ask='Which one?' WHERE id=?2", {m, id});
  ok("task.answer", {{"id", id}, {"text", std::string(1500, 'y')}});
  Json t = task(id);
  EXPECT_EQ(t["col"], "doing");
  EXPECT_EQ(t["crew_id"], m);
  EXPECT_TRUE(t["ask"].is_null());
  EXPECT_EQ(t["answer"], std::string(1000, 'y') + "…");
  auto msgs = chat(m);
  ASSERT_EQ(msgs.size(), 1u);
  std::string n = std::to_string(id);
  EXPECT_EQ(msgs[0]["text"], "[Commander's answer on job #" + n + ": Ask me] " + std::string(1000, 'y') +
                                 "…\nCarry on. When it's done, run: pelk todo done " + n +
                                 " --proof \"<the test run or check that proves it>\"");

  // Its member busy: the todo is freed and the dispatcher gives it to another.
  int64_t second = todo("Second");
  sql("UPDATE tasks SET col='wait', crew_id=?1, ask='?' WHERE id=?2", {m, second});
  ok("task.answer", {{"id", second}, {"text", "go on"}});
  EXPECT_EQ(task(second)["crew_id"], other);
  EXPECT_EQ(chat(other).back()["text"].get<std::string>().rfind("[Job #" + std::to_string(second), 0), 0u);
}

TEST_F(BoardDispatchTest, SpawnedDispatchRunsOnTheRunTime) {
  std::string a = mission("alpha");
  std::string m = hire("Gunner", a);
  int64_t id = todo("later", {{"island_id", a}});
  doing(id);
  spawn_dispatch(*hub);  // no run time yet: nothing starts
  EXPECT_TRUE(task(id)["crew_id"].is_null());
  boost::asio::io_context io;
  set_run_time(*hub, io.get_executor());
  spawn_dispatch(*hub);
  // The job starts the member's agent, whose tasks stay on the run time: run
  // it until the todo is claimed.
  for (int64_t end = steady_ms() + test::kEventWaitMs; task(id)["crew_id"].is_null() && steady_ms() < end;)
    io.run_for(std::chrono::milliseconds(10));
  EXPECT_EQ(task(id)["crew_id"], m);
  // The run time is cleared before io is destroyed at the end of the test.
  clear_run_time(*hub);
}

// What sessions/ asks through when a member comes free: the installed
// dispatcher runs later on the run time, and never without both.
TEST_F(BoardDispatchTest, RequestedDispatchNeedsARunTimeAndADispatcher) {
  boost::asio::io_context io;
  int runs = 0;
  Hub* ran_on = nullptr;
  auto count = [&](Hub& h) {
    ++runs;
    ran_on = &h;
  };
  request_dispatch(*hub);  // neither
  set_dispatcher(*hub, count);
  request_dispatch(*hub);  // no run time
  set_run_time(*hub, io.get_executor());
  set_dispatcher(*hub, nullptr);
  request_dispatch(*hub);  // no dispatcher
  // None of the three requests queued anything, so polling runs no handler; poll leaves the
  // context stopped, hence the restart before polling again.
  EXPECT_EQ(io.poll(), 0u);
  io.restart();
  set_dispatcher(*hub, count);
  request_dispatch(*hub);
  EXPECT_EQ(runs, 0) << "the caller does not wait for it";
  io.poll();
  EXPECT_EQ(runs, 1);
  // The dispatcher receives the same hub the request was made on.
  EXPECT_EQ(ran_on, hub.get());
  clear_run_time(*hub);
}

}  // namespace
}  // namespace pelk::testing
