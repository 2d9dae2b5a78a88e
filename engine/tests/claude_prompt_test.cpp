// The system prompt a Claude Code member starts with.
#include <gmock/gmock.h>

#include "db/db.h"
#include "hub/guarded.h"
#include "hub/hub.h"
#include "hub_fixture.h"
#include "sessions/system_prompt.h"

namespace pelk::testing {
namespace {

using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// Builds a member's system prompt straight from stored rows, with two islands so members and log
// entries on the other mission can be shown to stay out.
class PromptTest : public HubTest {
 protected:
  void SetUp() override {
    HubTest::SetUp();
    add_island("i1", "Reef");
    add_island("i2", "Shoal");
  }
  void member(const std::string& id, const std::string& name, const std::string& role, const std::string& lane,
              const std::string& island = "i1", int64_t created = 1) {
    sql("INSERT INTO crew(id,name,engine,role,island_id,lane,face,created) VALUES(?1,?2,'claude',?3,?4,?5,'x',?6)",
        {id, name, role, island, lane, created});
  }
  void log(const std::string& kind, const std::string& title, const std::string& detail, int strikes,
           const std::optional<std::string>& island, int64_t ts) {
    // A null island stores NULL, and the log test shows such entries reach every mission's log
    // lines.
    sql("INSERT INTO log(kind,title,detail,island_id,strikes,created) VALUES(?1,?2,?3,?4,?5,?6)",
        {kind, title, detail, island, strikes, ts});
  }
  // The member and island are read under the lock, which is released before system_prompt takes
  // the hub itself; `**` assumes both lookups succeed and find a row.
  std::string prompt(const std::string& id) {
    CrewMember m;
    Island i;
    {
      auto db = hub->lock_db();
      m = **db->get_member(id);
      i = **db->get_island(m.island_id);
    }
    return system_prompt(*hub, m, i);
  }
};

TEST_F(PromptTest, AMemberAloneOnItsMission) {
  // The READ lane is worded as LOOK access in the prompt.
  member("m1", "Rook", "Builder", "READ");
  // A member on island i2 is not squad on i1, so the squad line still says "none yet".
  member("m9", "Far", "Builder", "READ", "i2");
  std::string p = prompt("m1");
  EXPECT_THAT(p, StartsWith("You are Rook, Builder in the PELK squad. Your mission is \"Reef\", which is this "
                            "folder.\nYour access is LOOK: you may read this mission's folder. Edits and commands "
                            "radio the commander for you.\nEvery tool call goes through the PELK engine."));
  EXPECT_THAT(p, HasSubstr("\nSquad on this mission when you started: none yet. People join and leave; run `pelk "
                           "squad` for who is here now.\nMission log (rules, decisions and past mistakes). Follow "
                           "it:\n- (nothing yet)\nBe brief and plain."));
  EXPECT_THAT(p, EndsWith("Never say a job is done unless a test run or check proves it."));
  // A Builder's prompt carries no leader text.
  EXPECT_THAT(p, Not(HasSubstr("squad leader")));
  // This member's prompt has no "own checkout" text.
  EXPECT_THAT(p, Not(HasSubstr("own checkout")));
}

TEST_F(PromptTest, TheSquadLeaderWithItsSquadAndRoster) {
  // A Captain on the HOST lane gets the leader wording in place of its role, and FULL access.
  member("c1", "Hook", "Captain", "HOST", "i1", 1);
  member("m1", "Rook", "Builder", "WRITE", "i1", 2);
  // Its lane is lowercase "host" yet it still gets FULL access, and its Captain role is listed as
  // "squad leader".
  member("m2", "Wren", "Captain", "host", "i1", 3);
  std::string p = prompt("c1");
  EXPECT_THAT(p, StartsWith("You are Hook, the squad leader in the PELK squad."));
  EXPECT_THAT(p, HasSubstr("Your access is FULL: you may edit files in this mission's folder and run commands.\n"));
  EXPECT_THAT(p, HasSubstr("\nYou are the squad leader. The commander talks to you and you decide who does what.\n"
                           "- Quick or small jobs: do them yourself.\n"));
  // The squad line lists the others in `created` order and leaves out the member the prompt is
  // for.
  EXPECT_THAT(p, HasSubstr("Only add who the job needs.\n- Keep the commander posted in short, plain updates, and "
                           "report back when the work is proven done.\nSquad on this mission when you started: Rook "
                           "(Builder), Wren (squad leader)."));
  std::vector<Role> roles;
  {
    roles = hub->roster.get();
  }
  ASSERT_FALSE(roles.empty());
  // The roster line starts with the first role's line followed by ", ", so more roles follow it.
  EXPECT_THAT(p, HasSubstr("The roster: " + role_lines(roles)[0] + ", "));
  // A role line is "Name (title: description)" with the title lowercased, accented capitals
  // included: "Scout ÉCLAIR" becomes "scout éclair".
  EXPECT_EQ(role_lines({make_role("Tracker", "t", "Scout ÉCLAIR", "reads the code", "READ")})[0],
            "Tracker (scout éclair: reads the code)");
  EXPECT_THAT(prompt("m2"), HasSubstr("Your access is FULL"));
}

TEST_F(PromptTest, TheMissionLogNewestFirstOfThisMissionAndNone) {
  member("m1", "Rook", "Builder", "WRITE");
  // 50 rules on i1 at times 100..149, then 5 decisions on no island at 200..204, then one i2 entry
  // that must not show.
  for (int i = 0; i < 50; ++i) log("rule", "own " + std::to_string(i), "", 0, std::string("i1"), 100 + i);
  for (int i = 0; i < 5; ++i) log("decision", "all " + std::to_string(i), "", 0, std::nullopt, 200 + i);
  log("mistake", "other", "", 0, std::string("i2"), 300);
  std::string lines;
  {
    auto db = hub->lock_db();
    lines = log_lines(*db->list_log(), "i1");
  }
  // Each line ends in '\n', so this counts lines. Newest first, capped at 40: the 5 decisions (204
  // down to 200), then rules 49 down to 15, which is 35 rules; 5 + 35 = 40.
  EXPECT_EQ(std::count(lines.begin(), lines.end(), '\n'), 40);
  EXPECT_THAT(lines, StartsWith("- decision: all 4\n"));
  EXPECT_THAT(lines, EndsWith("- rule: own 15\n"));
  EXPECT_THAT(lines, Not(HasSubstr("other")));

  // Detail shows in parentheses only when it is non-empty, and the strike mark only when strikes
  // is above zero.
  std::vector<Json> one = {Json{{"kind", "rule"}, {"title", "T"}, {"detail", ""}, {"strikes", 0}},
                           Json{{"kind", "mistake"}, {"title", "T"}, {"detail", "D"}, {"strikes", 2}}};
  EXPECT_EQ(log_lines(one, "i1"), "- rule: T\n- mistake: T (D) [2 strike(s)]\n");
}

TEST_F(PromptTest, HugeLogEntriesAndNulCharactersStillFitOneArgument) {
  // The name holds a NUL byte; the prompt must drop it so it can pass as one C-string argument,
  // and still read "Rook".
  member("m1", std::string("Ro\0ok", 5), "Builder", "WRITE");
  std::string huge;
  for (int i = 0; i < 5000; ++i) huge += "€";  // 3 bytes each
  // Each entry carries about 15000 bytes in its title and about as much in its detail, so 40 of
  // them far exceed the cap and must be cut.
  for (int i = 0; i < 40; ++i) log("rule", huge, huge, 1, std::string("i1"), i);
  std::string p = prompt("m1");
  EXPECT_LE(p.size(), kMaxPromptBytes);
  // 131072 bytes is Linux's limit on the length of one argument, which the prompt must fit as a
  // single argv entry.
  EXPECT_LT(p.size(), 131072u);
  EXPECT_EQ(p.find('\0'), std::string::npos);
  EXPECT_THAT(p, StartsWith("You are Rook, Builder"));
  EXPECT_THAT(p, EndsWith("Never say a job is done unless a test run or check proves it."));
  // A cut entry ends its detail with "…" yet keeps its closing parenthesis and strike count.
  EXPECT_THAT(p, HasSubstr("…) [1 strike(s)]\n"));
}

}  // namespace
}  // namespace pelk::testing
