// Missions and squad members through the commands, with their events.
#include <algorithm>
#include <fstream>
#include <thread>

#include "board_fixture.h"
#include "commands/commands.h"
#include "db/db.h"
#include "hub/broadcast.h"
#include "hub/needs.h"
#include "hub/session_table.h"
#include "workspaces_repo.h"

namespace pelk::testing {
namespace {

using SquadTest = BoardTest;

// A mission path must be an existing folder. The engine's data folder is refused, and so are paths
// inside it. The fixture's temp folder gets the same refusal.
TEST_F(SquadTest, MissionFolderChecks) {
  fs::path file = dir.path / "notes.txt";
  // The temporary stream is closed at the end of the statement, so the file exists before the
  // checks run.
  std::ofstream(file) << "x";
  fs::create_directories(test::data_dir_of(*hub) / "inside");
  struct Case {
    std::string path;
    std::string error;
  } cases[] = {
      {(dir.path / "nowhere").string(), "That folder doesn't exist."},
      {file.string(), "That path is a file. Pick a folder."},
      {test::data_dir_of(*hub).string(), "That folder holds the engine's own data. Pick a project folder."},
      {(test::data_dir_of(*hub) / "inside").string(), "That folder holds the engine's own data. Pick a project folder."},
      {dir.path.string(), "That folder holds the engine's own data. Pick a project folder."},
  };
  for (const auto& c : cases) EXPECT_EQ(refused("island.add", {{"name", "x"}, {"path", c.path}}), c.error) << c.path;
  // The name is trimmed before it is checked, so a name made only of spaces counts as missing.
  EXPECT_EQ(refused("island.add", {{"name", "  "}, {"path", "/tmp"}}), "Missing name.");
}

TEST_F(SquadTest, MissionAddStoresCanonicalPathAndRemoveChecksMembers) {
  fs::path proj = folder("proj");
  fs::create_directories(proj / "sub");
  auto sub = test::events_of(*hub).subscribe();
  // The padded name and the "sub/.." path come back trimmed and canonical in the islands event.
  Json r = ok("island.add", {{"name", "  Alpha  "}, {"path", (proj / "sub" / "..").string()}});
  std::string id = r["id"];
  // Mission ids are 32 characters long.
  EXPECT_EQ(id.size(), 32u);
  auto ev = of_kind(drain(*sub), "islands");
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0]["data"][0]["name"], "Alpha");
  EXPECT_EQ(ev[0]["data"][0]["path"], proj.string());

  hire("Scout", id);
  hire("Gunner", id);
  // Removal is refused while members are on the mission, and the refusal gives how many.
  EXPECT_EQ(refused("island.remove", {{"id", id}}), "Take the 2 squad member(s) off this mission first.");
  // Removing an unknown id still succeeds and broadcasts the islands list. That broadcast is the
  // one islands event counted below.
  ok("island.remove", {{"id", "nope"}});
  EXPECT_EQ(of_kind(drain(*sub), "islands").size(), 1u);
}

// Each case breaks a chosen set of rules, so the text it gets shows which check comes first. With
// an unknown engine and an unknown mission, the engine error wins, so the engine is checked before
// the mission.
TEST_F(SquadTest, HireChecksInOrder) {
  std::string a = mission("alpha");
  std::string b = mission("beta");
  // The padded name is stored trimmed, and with no role given the member becomes a Builder.
  std::string scout = hire("  Scout  ", a);
  {
    auto db = test::lock_db(*hub);
    auto m = db->get_member(scout);
    ASSERT_TRUE(m.ok() && m->has_value());
    EXPECT_EQ((*m)->name, "Scout");
    EXPECT_EQ((*m)->role, "Builder");
  }
  auto hire_args = [&](const std::string& name, const std::string& island, const std::string& engine = "claude",
                       const std::string& lane = "WRITE") {
    return Json{{"name", name}, {"engine", engine}, {"island_id", island}, {"lane", lane}};
  };
  struct Case {
    Json args;
    std::string error;
  } cases[] = {
      {hire_args("scout", a), "There's already a scout on this mission. Pick another name."},
      {hire_args("Scout-", a), "Scout- is too close to Scout on this mission (they'd share a checkout). Pick another name."},
      {hire_args("Bad_name!", a), "Names are letters, numbers and spaces, up to 24 characters."},
      {hire_args(std::string(25, 'x'), a), "Names are letters, numbers and spaces, up to 24 characters."},
      {hire_args("Zed", a, "nosuch"), "Unknown engine nosuch. Add it to engines.json to use it."},
      {hire_args("Zed", "nomission", "nosuch"), "Unknown engine nosuch. Add it to engines.json to use it."},
      {hire_args("Zed", a, "claude", "edit"), "Lane must be READ, WRITE or HOST."},
      {hire_args("Zed", "nomission"), "That mission doesn't exist."},
  };
  // dump_json labels any failing case with its arguments.
  for (const auto& c : cases) EXPECT_EQ(refused("crew.hire", c.args), c.error) << dump_json(c.args);

  // An engine that engines.json holds but leaves out is named with the reason.
  struct FileCase {
    std::string file, engine, error;
  } file_cases[] = {
      {R"([{"id":"uni","name":"Uni","bin":"/opt/uni/bin/uni"}])", "uni",
       "The engines.json entry uni isn't used: its bin is a path; give the program's name, which is looked up on "
       "PATH."},
      {R"([{"id":"uni","name":"Uni","bin":"üni"}])", "uni",
       "The engines.json entry uni isn't used: its bin must be a program name of 1 to 40 ASCII letters, digits, "
       "dots, dashes or underscores, not starting with a dot."},
      {R"([{"id":"uni","name":"Uni","bin":"uni"},)", "uni",
       "Unknown engine uni. engines.json isn't read: it isn't valid JSON, or an entry repeats a key."},
      {R"([{"id":"uni","name":"Uni","bin":"/opt/uni"}])", "other",
       "Unknown engine other. Add it to engines.json to use it."},
  };
  // Each case overwrites engines.json (trunc), so a hire reads only that case's content. A file
  // that doesn't parse makes every engine unknown, and the reply says why.
  for (const auto& c : file_cases) {
    std::ofstream(test::data_dir_of(*hub) / "engines.json", std::ios::trunc) << c.file;
    EXPECT_EQ(refused("crew.hire", hire_args("Zed", a, c.engine)), c.error) << c.file;
  }
  // The file is removed so later hires fall back to the engines known without it.
  std::filesystem::remove(test::data_dir_of(*hub) / "engines.json");

  // The same name is allowed on another mission, because uniqueness is checked per mission.
  hire("scout", b);  // another mission
  // 24 letters of another script (more than 24 bytes), digits, hyphen, apostrophe.
  std::string greek;
  // Each of these letters takes two bytes in UTF-8. That makes 48 bytes, yet the hire below
  // succeeds, because the 24 limit counts characters.
  for (int i = 0; i < 24; ++i) greek += "λ";
  ok("crew.hire", hire_args(greek, a));
  ok("crew.hire", hire_args("Unit-7", a));
  // The engine has a trailing space, the lane is lowercase, no role is given and temp is the
  // string "true".
  std::string bosun = ok("crew.hire", Json{{"name", "Bo'sun"}, {"engine", "claude "}, {"island_id", a},
                                           {"lane", "write"}, {"temp", "true"}})["id"];
  auto db = test::lock_db(*hub);
  auto m = db->get_member(bosun);
  // The engine is trimmed, the lane uppercased, the role defaults to Deckhand and face reads
  // "temp". The string "true" doesn't set the temp flag.
  EXPECT_EQ((*m)->engine, "claude");
  EXPECT_EQ((*m)->lane, "WRITE");
  EXPECT_EQ((*m)->role, "Deckhand");
  EXPECT_EQ((*m)->face, "temp");
  EXPECT_FALSE((*m)->temp);
}

// Names are letters and digits of any script: what the Unicode Alphabetic
// property and the number classes (Nd, Nl, No) say, marks included.
TEST_F(SquadTest, NamesInEveryScript) {
  struct Case {
    const char* name;
    bool accepted;
    const char* what;
  } cases[] = {
      {"\u0905\u092E\u093F\u0924", true, "Hindi, with a vowel sign"},
      {"\u0938\u0941\u0928\u0940\u0924\u093E", true, "Hindi, vowel signs above and below"},
      {"\u0E1B\u0E23\u0E30\u0E40\u0E2A\u0E23\u0E34\u0E10", true, "Thai, with a vowel mark"},
      {"\u0E2A\u0E21\u0E28\u0E31\u0E01\u0E14\u0E34\u0E4C", false, "Thai, with a mark that is not Alphabetic"},
      {"\u0645\u062D\u0645\u062F", true, "Arabic"},
      {"\u0645\u064F\u062D\u064E\u0645\u0651\u064E\u062F", true, "Arabic, with its vowel marks"},
      {"\u0627\u062D\u0645\u062F \u0663", true, "Arabic-Indic digit"},
      {"\u5C0F\u660E", true, "Han"},
      {"\u216B", true, "a letter number"},
      {"Unit \u00BD", true, "a fraction"},
      {"\u093F", true, "a vowel sign alone (Alphabetic)"},
      {"\u0301", false, "a combining accent alone"},
      {"\u0301\u0301", false, "combining accents alone"},
  };
  // n numbers the missions, so each case hires into a fresh one.
  int n = 0;
  for (const auto& c : cases) {
    // A mission each: names outside ASCII share slugs by their first bytes.
    Json args = {{"name", c.name}, {"engine", "claude"}, {"island_id", mission("m" + std::to_string(n++))},
                 {"lane", "WRITE"}};
    if (c.accepted) {
      // The hire is called directly so that a failure prints the engine's error text beside the
      // case.
      auto r = command(*hub, "crew.hire", args);
      EXPECT_TRUE(r.ok()) << c.what << ": " << (r.ok() ? "" : r.error().text);
    } else {
      EXPECT_EQ(refused("crew.hire", args), "Names are letters, numbers and spaces, up to 24 characters.") << c.what;
    }
  }
}

TEST_F(SquadTest, HireLaneStopFireEventsInOrder) {
  std::string a = mission("alpha");
  auto sub = test::events_of(*hub).subscribe();
  std::string id = hire("Gunner", a);
  auto ev = drain(*sub);
  // A hire broadcasts the member first and then a toast.
  EXPECT_EQ(kinds(ev), (std::vector<std::string>{"crew", "toast"}));
  EXPECT_EQ(ev[0]["data"]["status"], "idle");
  EXPECT_EQ(ev[0]["data"]["label"], "off watch");
  EXPECT_EQ(ev[1]["data"]["text"], "Gunner joined the squad");
  EXPECT_EQ(ev[1]["data"]["icon"], "scroll");

  // A lane outside the three is refused. "host" is accepted and stored uppercased, with a single
  // crew event.
  EXPECT_EQ(refused("crew.lane", {{"id", id}, {"lane", "full"}}), "Lane must be READ, WRITE or HOST.");
  ok("crew.lane", {{"id", id}, {"lane", "host"}});
  ev = drain(*sub);
  EXPECT_EQ(kinds(ev), (std::vector<std::string>{"crew"}));
  EXPECT_EQ(ev[0]["data"]["lane"], "HOST");

  // A member working on a todo with text streaming and a bell open.
  int64_t t = todo("Fix it");
  ok("task.move", {{"id", t}, {"col", "doing"}});
  EXPECT_EQ(task(t)["crew_id"], id);
  auto bell = std::make_shared<OneShot<std::string>>();
  {
    // An open bell and a half-streamed sentence give the stop something to deny and something to
    // clear.
    test::needs_of(*hub).push(Need{test::next_need_id(*hub), id, NeedKind::bell, "Gunner wants to run rm", "d", std::nullopt, bell});
    test::sessions_of(*hub).insert_session(id, [](Session& s) { s.stream_buf = "half a sentence"; });
  }
  // Earlier events are drained so that only the stop's events are checked below.
  drain(*sub);
  ok("crew.stop", {{"id", id}});
  // The stop kills the process first, and the process's exit watch may report
  // the member once more, at a moment of its own: before, among or after the
  // stop's events, or not at all when the stop has put the member at rest
  // first. So the stop's order is checked without the crew events, and its
  // own report of the member comes between the bells and the board.
  ev = drain(*sub);
  // Crew events are set aside, since the exit watch may add some anywhere. Each of them must still
  // show idle.
  std::vector<Json> others;
  for (const auto& e : ev)
    if (e["type"] == "crew")
      EXPECT_EQ(e["data"]["status"], "idle");
    else
      others.push_back(e);
  // The stop clears the stream to empty text, empties the needs list and then re-sends the board.
  ASSERT_EQ(kinds(others), (std::vector<std::string>{"stream", "needs", "tasks"}));
  EXPECT_EQ(others[0]["data"]["text"], "");
  EXPECT_EQ(others[1]["data"], Json::array());
  // Gives the first event of that kind, or ev.end() if there is none.
  auto at = [&](const char* kind) {
    return std::find_if(ev.begin(), ev.end(), [&](const Json& e) { return e["type"] == kind; });
  };
  // At least one crew event must fall between the needs event and the tasks event.
  EXPECT_NE(std::find_if(at("needs"), at("tasks"), [](const Json& e) { return e["type"] == "crew"; }), at("tasks"))
      << "the stop shows the member at rest after the bells go and before the board";
  // Stopping answers the open bell with "deny".
  EXPECT_EQ(bell->try_take(), "deny");
  EXPECT_EQ(task(t)["col"], "doing");
  EXPECT_TRUE(task(t)["crew_id"].is_null());

  sql("INSERT INTO grants(crew_id,grant_json) VALUES(?1,'\"Write\"')", {id});
  sql("UPDATE tasks SET want=?1 WHERE id=?2", {id, t});
  fs::create_directories(test::data_dir_of(*hub) / "agents" / id);
  ok("crew.fire", {{"id", id}});
  // A late report from the stopped process's exit watch can still come first;
  // none follows the member's going.
  ev = drain(*sub);
  while (!ev.empty() && ev.front()["type"] == "crew") ev.erase(ev.begin());
  // Firing broadcasts needs, then the member's going, then the board.
  ASSERT_EQ(kinds(ev), (std::vector<std::string>{"needs", "crew_gone", "tasks"}));
  EXPECT_EQ(ev[1]["data"]["id"], id);
  EXPECT_TRUE(task(t)["want"].is_null());
  EXPECT_TRUE(chat(id).empty());
  EXPECT_FALSE(fs::exists(test::data_dir_of(*hub) / "agents" / id));
  EXPECT_EQ(status(id), "none");
  auto db = test::lock_db(*hub);
  auto n = db->query_one("SELECT COUNT(*) FROM grants", {}, [](const Stmt& s) { return s.integer(0); });
  EXPECT_EQ(**n, 0);
}

// A member at work on a todo in a worktree of its own, in a git repository.
class FireTest : public SquadTest {
 protected:
  void SetUp() override {
    SquadTest::SetUp();
    testing_repo::make_repo(repo);
    a = ok("island.add", {{"name", "alpha"}, {"path", repo.string()}})["id"];
    id = hire("Gunner", a);
    t = todo("Half done", {{"island_id", a}});
    ok("task.move", {{"id", t}, {"col", "doing"}});
    ASSERT_TRUE(fs::exists(tree / ".git"));
  }
  // repo is declared before tree, so tree's initializer sees a built repo path.
  fs::path repo = dir.path / "repo";
  fs::path tree = repo / ".pelk" / "worktrees" / "gunner";
  std::string a, id;
  int64_t t = 0;
};

TEST_F(FireTest, RetiresTheMembersWorktreeAndFreesItsTodo) {
  testing_repo::write_file(tree / "wip.txt", "half\n");
  std::string other = hire("Other", a);  // free, so the fired member's todo goes to them
  ok("crew.fire", {{"id", id}});
  EXPECT_FALSE(fs::exists(tree));
  EXPECT_EQ(testing_repo::git(repo, {"log", "-1", "--format=%s", "pelk/gunner"}), "Unfinished work from Gunner");
  EXPECT_EQ(task(t)["crew_id"], other);
}

// A nested repository and an ignored file would be lost by removing the folder. So the work is
// committed but the folder is kept, and one warn toast names both.
TEST_F(FireTest, KeepsAWorktreeThatHoldsWhatGitDoesNotAndSaysSo) {
  fs::create_directories(tree / "sub");
  // The inner git init makes sub a repository of its own inside the worktree.
  testing_repo::git(tree / "sub", {"init", "-q"});
  testing_repo::commit_file(tree / "sub", "inner.txt", "inner\n");
  testing_repo::write_file(tree / ".gitignore", ".env\n");
  testing_repo::write_file(tree / ".env", "SECRET=1\n");
  testing_repo::write_file(tree / "wip.txt", "half\n");
  auto sub = test::events_of(*hub).subscribe();
  ok("crew.fire", {{"id", id}});
  // The finished but uncommitted work is on the branch before the folder is kept.
  EXPECT_EQ(testing_repo::git(repo, {"log", "-1", "--format=%s", "pelk/gunner"}), "Unfinished work from Gunner");
  EXPECT_EQ(testing_repo::git(repo, {"show", "pelk/gunner:wip.txt"}), "half");
  EXPECT_EQ(testing_repo::git(repo, {"show", "pelk/gunner:.gitignore"}), ".env");
  std::vector<std::string> toasts;
  for (auto& e : of_kind(drain(*sub), "toast")) {
    EXPECT_EQ(e["data"]["icon"], "warn");
    toasts.push_back(e["data"]["text"]);
  }
  EXPECT_EQ(toasts, (std::vector<std::string>{"Kept Gunner's folder " + tree.string() +
                                              ": it holds a nested repository (sub) and an ignored file (.env) "
                                              "that removing it would lose."}));
  EXPECT_EQ(testing_repo::read_file(tree / ".env"), "SECRET=1\n");
  EXPECT_EQ(testing_repo::read_file(tree / "sub/inner.txt"), "inner\n");
  EXPECT_TRUE(fs::exists(tree / "sub/.git"));
  // Keeping the folder doesn't keep the member.
  EXPECT_EQ(status(id), "none");  // the member itself is gone
}

// Firing an unknown id still sends the same three events that a real firing sends.
TEST_F(SquadTest, FireUnknownStillAnnounces) {
  auto sub = test::events_of(*hub).subscribe();
  ok("crew.fire", {{"id", "ghost"}});
  EXPECT_EQ(kinds(drain(*sub)), (std::vector<std::string>{"needs", "crew_gone", "tasks"}));
}

// Blank text, six pictures and an unknown member are refused. A real message is stored as the
// commander's ("me"), and its first line becomes the member's task line.
TEST_F(SquadTest, SayPostsTheCommandersWordsAndSetsTheTaskLine) {
  std::string a = mission("alpha");
  std::string id = hire("Gunner", a);
  EXPECT_EQ(refused("crew.say", {{"id", id}, {"text", "   "}}), "Nothing to send.");
  EXPECT_EQ(refused("crew.say", {{"id", id}, {"images", Json::array({1, 2, 3, 4, 5, 6})}}),
            "Five pictures at most in one message.");
  EXPECT_EQ(refused("crew.say", {{"id", "ghost"}, {"text", "hi"}}), "No such squad member.");
  ok("crew.say", {{"id", id}, {"text", "first line\nsecond"}});
  auto msgs = chat(id);
  ASSERT_EQ(msgs.size(), 1u);
  EXPECT_EQ(msgs[0]["kind"], "me");
  EXPECT_EQ(msgs[0]["text"], "first line\nsecond");
  auto db = test::lock_db(*hub);
  EXPECT_EQ((*db->get_member(id))->task, "first line");
}

}  // namespace
}  // namespace pelk::testing
