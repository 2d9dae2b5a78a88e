// The todo board through its commands: add, edit, move with the proof rule,
// delete, answer, and the mission log.
#include "board_fixture.h"
#include "commands/todo_board.h"
#include "commands/todo_moves.h"
#include "db/db.h"
#include "hub/broadcast.h"
#include "hub/session_table.h"
#include "workspaces_repo.h"

namespace pelk::testing {
namespace {

using TodoTest = BoardTest;

TEST_F(TodoTest, AddChecksEveryFieldBeforeStoring) {
  std::string a = mission("alpha");
  std::string b = mission("beta");
  std::string other = hire("Other", b);
  auto sub = test::events_of(*hub).subscribe();
  EXPECT_EQ(refused("task.add", {{"title", " \t "}}), "Missing title.");
  EXPECT_EQ(refused("task.add", {{"title", "x"}, {"island_id", a}, {"want", other}}),
            "That squadmate isn't on this todo's mission.");
  EXPECT_EQ(refused("task.add", {{"title", "x"}, {"after", 999}}), "A todo can only wait behind another todo.");
  EXPECT_TRUE(drain(*sub).empty());
  {
    auto db = test::lock_db(*hub);
    EXPECT_TRUE(db->list_tasks()->empty());
  }
  // The radio's add shares the rule.
  EXPECT_FALSE(todo_add(*hub, "x", a, std::nullopt, Json{{"want", "ghost"}}).ok());
  EXPECT_EQ(todo_add(*hub, "  ", std::nullopt, std::nullopt).error().text, "A todo needs a title.");

  // pri true is stored as 1, and the note is trimmed.
  int64_t id = todo("Urgent thing", {{"pri", true}, {"note", "  be careful  "}, {"want", other}});
  auto ev = drain(*sub);
  EXPECT_EQ(kinds(ev), (std::vector<std::string>{"tasks"}));
  Json t = task(id);
  EXPECT_EQ(t["col"], "ideas");
  EXPECT_EQ(t["pri"], 1);
  EXPECT_EQ(t["note"], "be careful");
  EXPECT_EQ(t["want"], other);
}

TEST_F(TodoTest, EditFieldRules) {
  std::string a = mission("alpha");
  std::string b = mission("beta");
  std::string mine = hire("Mine", a);
  std::string theirs = hire("Theirs", b);
  int64_t id = todo("Plain", {{"island_id", a}});
  int64_t loose = todo("Loose");
  // Titles over 200 characters are cut to 200 plus an ellipsis. Exactly 200 are kept whole.
  EXPECT_EQ(task(todo(std::string(250, 'a')))["title"], std::string(200, 'a') + "…");
  EXPECT_EQ(task(todo(std::string(200, 'b')))["title"], std::string(200, 'b'));

  struct Case {
    Json fields;
    const char* key;
    Json stored;
  } cases[] = {
      {{{"title", "   "}}, "title", "Plain"},
      {{{"pri", 2}}, "pri", 1},
      {{{"pri", 1.0}}, "pri", 0},
      {{{"pri", -3}}, "pri", 0},
      {{{"pri", "1"}}, "pri", 0},
      {{{"want", mine}}, "want", mine},
      {{{"want", nullptr}}, "want", nullptr},
      {{{"after", loose}}, "after", loose},
      {{{"after", nullptr}}, "after", nullptr},
  };
  for (const auto& c : cases) {
    Json args = c.fields;
    args["id"] = id;
    ok("task.edit", args);
    EXPECT_EQ(task(id)[c.key], c.stored) << dump_json(c.fields);
  }
  EXPECT_EQ(refused("task.edit", {{"id", id}, {"want", theirs}}), "That squadmate isn't on this todo's mission.");
  EXPECT_EQ(refused("task.edit", {{"id", id}, {"want", "ghost"}}), "That squadmate isn't on this todo's mission.");
  ok("task.edit", {{"id", loose}, {"want", theirs}});  // no mission: any member
  EXPECT_EQ(refused("task.edit", {{"id", id}, {"after", id}}), "A todo can only wait behind another todo.");
  EXPECT_EQ(refused("task.edit", {{"id", id}, {"after", 0}}), "A todo can only wait behind another todo.");
  EXPECT_EQ(refused("task.edit", {{"id", 4242}, {"pri", 1}}), "No such todo.");
  // A string id reads as missing, even when it holds digits.
  EXPECT_EQ(refused("task.edit", {{"id", "1"}}), "Missing id.");
}

TEST_F(TodoTest, WaitingCircleAndChainLimit) {
  int64_t a = todo("A");
  int64_t b = todo("B");
  ok("task.edit", {{"id", a}, {"after", b}});
  // b waiting on a would close a loop with a → b, so this is refused and b is left unchanged.
  EXPECT_EQ(refused("task.edit", {{"id", b}, {"after", a}}), "That would make the todos wait on each other in a circle.");
  EXPECT_TRUE(task(b)["after"].is_null());

  // A chain of 65 todos starting at the target is accepted; 66 is refused.
  std::vector<int64_t> chain;
  for (int i = 0; i < 66; ++i) {
    chain.push_back(todo("c" + std::to_string(i)));
    if (i > 0) sql("UPDATE tasks SET after_id=?1 WHERE id=?2", {chain[i - 1], chain[i]});
  }
  int64_t head = todo("head");
  EXPECT_EQ(refused("task.edit", {{"id", head}, {"after", chain[65]}}),
            "That would make the todos wait on each other in a circle.");
  ok("task.edit", {{"id", head}, {"after", chain[64]}});
}

// The title is stored before the after check fails, so the board is still broadcast once with the
// new title.
TEST_F(TodoTest, EditRefusedPartWayStillAnnouncesWhatItStored) {
  int64_t id = todo("Old");
  auto sub = test::events_of(*hub).subscribe();
  EXPECT_EQ(refused("task.edit", {{"id", id}, {"title", "New"}, {"after", id}}),
            "A todo can only wait behind another todo.");
  EXPECT_EQ(task(id)["title"], "New");
  auto ev = of_kind(drain(*sub), "tasks");
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0]["data"][0]["title"], "New");
  // Refused before anything was stored: no event.
  EXPECT_EQ(refused("task.edit", {{"id", id}, {"after", id}}), "A todo can only wait behind another todo.");
  // This edit fails before any field is stored, so nothing is broadcast.
  EXPECT_TRUE(drain(*sub).empty());
}

// Stock phrases read as weak whatever their length, such as "TRUST ME". Counts and named checks
// read as strong.
TEST(ProofTest, WeakProofs) {
  for (const char* weak : {"Done!!", "LGTM.", "it works!", "42", "ok", "yes", "  Looks Good  ", "ÉTÉ", "TRUST ME"})
    EXPECT_TRUE(is_weak_proof(weak)) << weak;
  for (const char* strong : {"All 12 tests pass", "done .", "ctest: 40/40 passed", "Überprüft"})
    EXPECT_FALSE(is_weak_proof(strong)) << strong;
}

// Letters and digits are counted in every script: the Unicode Alphabetic
// property and the number classes (Nd, Nl, No).
TEST(ProofTest, LettersAndDigitsOfEveryScriptCount) {
  // In these cases three counted characters read as weak and four as strong. Combining accents
  // alone don't count, and accents on three letters still leave three.
  struct Case {
    const char* proof;
    bool weak;
    const char* what;
  } cases[] = {
      {"\u2160\u2161\u2162\u2163\u2164", false, "five letter numbers"},
      {"\u00BD\u00BE\u2153\u2154", false, "four fractions"},
      {"\u00BD\u00BE\u2153", true, "three fractions"},
      {"\u0915\u093F\u092F\u093E", false, "Hindi: two letters and two vowel signs"},
      {"\u0E17\u0E14\u0E2A\u0E2D\u0E1A", false, "Thai"},
      {"\u0627\u062E\u062A\u0628\u0627\u0631", false, "Arabic"},
      {"\u0663\u0660\u0660", true, "three Arabic-Indic digits"},
      {"\u0663\u0660\u0660\u0660", false, "four Arabic-Indic digits"},
      {"\u6D4B\u8BD5\u901A\u8FC7", false, "Han"},
      {"\u6D4B\u8BD5\u3002", true, "two Han and a full stop"},
      {"\u0301\u0301\u0301\u0301\u0301", true, "combining accents alone"},
      {"a\u0301b\u0301c\u0301", true, "three letters with accents"},
  };
  for (const auto& c : cases) EXPECT_EQ(is_weak_proof(c.proof), c.weak) << c.what;
}

TEST_F(TodoTest, ProofRuleOnEveryWayIntoDone) {
  int64_t id = todo("Ship it");
  // Column names are case-sensitive.
  EXPECT_EQ(refused("task.move", {{"id", id}, {"col", "Done"}}), "Unknown column.");
  EXPECT_EQ(refused("task.move", {{"id", 999}, {"col", "done"}}), "No such todo.");
  EXPECT_EQ(refused("task.move", {{"id", id}, {"col", "done"}}),
            "No proof, no trophy. Add the test run, check or screenshot that proves it.");
  EXPECT_EQ(refused("task.move", {{"id", id}, {"col", "done"}, {"proof", "  "}}),
            "No proof, no trophy. Add the test run, check or screenshot that proves it.");
  EXPECT_EQ(refused("task.move", {{"id", id}, {"col", "done"}, {"proof", "LGTM."}}),
            "That isn't proof. Give the test run, check or output that shows it works.");
  // A weak proof stored on the way through another column never makes a trophy.
  ok("task.move", {{"id", id}, {"col", "wait"}, {"proof", "ok"}});
  EXPECT_EQ(task(id)["proof"], "ok");
  EXPECT_EQ(refused("task.move", {{"id", id}, {"col", "done"}}),
            "That isn't proof. Give the test run, check or output that shows it works.");
  EXPECT_EQ(task(id)["col"], "wait");

  auto sub = test::events_of(*hub).subscribe();
  // The proof is trimmed and the move is credited to the commander with a finish time, and a
  // single toast follows.
  ok("task.move", {{"id", id}, {"col", "done"}, {"proof", " All 12 tests pass "}});
  Json t = task(id);
  EXPECT_EQ(t["proof"], "All 12 tests pass");
  EXPECT_EQ(t["by"], "the commander");
  EXPECT_TRUE(t["finished"].is_number());
  EXPECT_EQ(toasts(drain(*sub)), (std::vector<std::string>{"Job done: Ship it"}));
  ok("task.move", {{"id", id}, {"col", "done"}});  // again, no new proof: no announce
  EXPECT_TRUE(toasts(drain(*sub)).empty());

  // Leaving done clears proof, finish time and credit, so the next move to done needs a new proof.
  ok("task.move", {{"id", id}, {"col", "doing"}});
  t = task(id);
  EXPECT_TRUE(t["proof"].is_null());
  EXPECT_TRUE(t["finished"].is_null());
  EXPECT_TRUE(t["by"].is_null());
  EXPECT_EQ(refused("task.move", {{"id", id}, {"col", "done"}}),
            "No proof, no trophy. Add the test run, check or screenshot that proves it.");
}

TEST_F(TodoTest, TwoClosesAtOnceAnnounceOnce) {
  for (int round = 0; round < 10; ++round) {
    int64_t id = todo("Race " + std::to_string(round));
    auto sub = test::events_of(*hub).subscribe();
    std::vector<std::thread> closers;
    for (int i = 0; i < 4; ++i)
      closers.emplace_back([&] { (void)move_todo(*hub, id, Column::done, std::string("All 12 tests pass"), std::nullopt); });
    for (auto& c : closers) c.join();
    EXPECT_EQ(toasts(drain(*sub)).size(), 1u) << "round " << round;
  }
}

TEST_F(TodoTest, DoneMergesTheMembersWorkAndReportsToTheLeader) {
  fs::path repo = folder("repo");
  testing_repo::make_repo(repo);
  std::string a = ok("island.add", {{"name", "alpha"}, {"path", repo.string()}})["id"];
  // The Captain role is what makes Cap the leader who gets the report.
  std::string cap = hire("Cap", a, "claude", "WRITE", "Captain");
  std::string gunner = hire("Gunner", a);
  int64_t id = todo("Add a file", {{"island_id", a}});
  ok("task.move", {{"id", id}, {"col", "doing"}});
  ASSERT_EQ(task(id)["crew_id"], gunner);
  fs::path tree = repo / ".pelk" / "worktrees" / "gunner";
  ASSERT_TRUE(fs::exists(tree / ".git")) << "the job made no worktree";
  testing_repo::write_file(tree / "feature.txt", "new\n");

  auto sub = test::events_of(*hub).subscribe();
  // Naming Gunner as the closer credits Gunner and merges Gunner's worktree into the repository,
  // with a commit whose subject holds "#id title".
  ASSERT_TRUE(move_todo(*hub, id, Column::done, std::string("feature.txt is there"), gunner).ok());
  EXPECT_EQ(testing_repo::read_file(repo / "feature.txt"), "new\n");
  EXPECT_NE(testing_repo::git(repo, {"log", "--format=%s"}).find("#" + std::to_string(id) + " Add a file"),
            std::string::npos);
  EXPECT_EQ(task(id)["by"], "Gunner");
  auto msgs = chat(cap);
  ASSERT_FALSE(msgs.empty());
  const Json& report = msgs.back();
  EXPECT_EQ(report["kind"], "bottle");
  std::string text = report["text"];
  std::string want = "[Report from Gunner] #" + std::to_string(id) +
                     " Add a file is done. Their proof (check it before you rely on it): feature.txt is there "
                     "Their checkout: Merged into ";
  // Only the prefix is compared, because the merge text goes on past "Merged into ".
  EXPECT_EQ(text.substr(0, want.size()), want);
}

// The leader is held with a tripped breaker. The report still lands in the leader's chat, but no
// turn starts and the status stays held.
TEST_F(TodoTest, ReportGoesIntoTheChatOfALeaderCaughtInTheNet) {
  std::string a = mission("alpha");
  std::string cap = hire("Cap", a, "claude", "WRITE", "Captain");
  {
    test::sessions_of(*hub).insert_session(cap, [](Session& s) {
      s.streak.tripped = true;
      s.status = MemberStatus::held;
    });
  }
  int64_t id = todo("Close me", {{"island_id", a}});
  ok("task.move", {{"id", id}, {"col", "done"}, {"proof", "the output shows it"}});
  auto msgs = chat(cap);
  ASSERT_EQ(msgs.size(), 1u);
  EXPECT_EQ(msgs[0]["text"], "[Report from the commander] #" + std::to_string(id) +
                                 " Close me is done. Their proof (check it before you rely on it): the output shows it");
  EXPECT_EQ(status(cap), "held");  // no turn started
}

// Deleting an unknown id succeeds, but a float id is refused. Log kinds are lowercase words, and
// the title and detail are trimmed.
TEST_F(TodoTest, DeleteAndLog) {
  int64_t id = todo("Gone soon");
  ok("task.delete", {{"id", id}});
  EXPECT_TRUE(task(id).is_null());
  ok("task.delete", {{"id", -3}});
  EXPECT_EQ(refused("task.delete", {{"id", 7.0}}), "Missing id.");

  EXPECT_EQ(refused("log.add", {{"kind", "Rule"}, {"title", "x"}}), "A log entry is a rule, a decision or a mistake.");
  EXPECT_EQ(refused("log.add", {{"kind", "rule"}}), "Missing title.");
  auto sub = test::events_of(*hub).subscribe();
  ok("log.add", {{"kind", "mistake"}, {"title", "  rm -rf  "}, {"detail", " oops "}});
  auto ev = of_kind(drain(*sub), "log");
  ASSERT_EQ(ev.size(), 1u);
  const Json& entry = ev[0]["data"][0];
  EXPECT_EQ(entry["title"], "rm -rf");
  EXPECT_EQ(entry["detail"], "oops");
  EXPECT_EQ(entry["strikes"], 1);
  ok("log.delete", {{"id", entry["id"]}});
  // After the delete, the log is broadcast as an empty list.
  EXPECT_EQ(of_kind(drain(*sub), "log")[0]["data"], Json::array());
}

// For a member with no terminal, opening is refused, while input and resize quietly return an
// empty object.
TEST_F(TodoTest, TerminalCommandsForMembersWithoutATerminal) {
  EXPECT_EQ(refused("pty.open", {{"id", "m"}}), "No such squad member.");
  EXPECT_EQ(ok("pty.input", {{"id", "m"}, {"data", "ls\r"}}), Json::object());
  EXPECT_EQ(ok("pty.resize", {{"id", "m"}, {"cols", 10}, {"rows", 1000}}), Json::object());
  EXPECT_EQ(refused("pty.resize", Json::object()), "Missing id.");
}

}  // namespace
}  // namespace pelk::testing
