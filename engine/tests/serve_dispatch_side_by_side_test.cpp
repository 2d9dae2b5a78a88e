// The jobs of one dispatch run go out side by side, against the real engine:
// a member whose first start waits in git (its checkout held at a gated
// filter) holds up neither the command that ran the dispatcher nor another
// member's job handed out in the same run.
#include <gtest/gtest.h>

#include "squad_engine_fixture.h"
#include "workspaces_gated_repo.h"

namespace pelk::test {
namespace {

namespace fs = std::filesystem;
namespace repo = pelk::testing_repo;

using DispatchSideBySide = SquadEngineTest;

TEST_F(DispatchSideBySide, AStartHeldInGitHoldsUpNeitherTheCommandNorAnotherMembersJob) {
  repo::GatedRepo slow(tmp.path / "slow", tmp.path / "gate", 100);
  repo::GatedRepo quick(tmp.path / "quick", tmp.path / "quick-gate", 10);
  repo::OpenGateAtEnd open_at_end{slow};
  call("settings.set", {{"key", "sandbox"}, {"value", "off"}});
  std::string a = call("island.add", {{"name", "Slow"}, {"path", slow.dir().string()}})["id"];
  std::string b = call("island.add", {{"name", "Quick"}, {"path", quick.dir().string()}})["id"];
  std::string ann = call("crew.hire", {{"name", "Ann"}, {"engine", "claude"}, {"island_id", a}, {"lane", "WRITE"}})["id"];
  std::string bob = call("crew.hire", {{"name", "Bob"}, {"engine", "claude"}, {"island_id", b}, {"lane", "WRITE"}})["id"];

  // Two todos wait behind a third; closing it frees both in one run, Ann's
  // first in board order.
  int64_t first = call("task.add", {{"title", "Plan it"}})["id"];
  int64_t ann_job = call("task.add", {{"title", "Slow part"}, {"island_id", a}, {"after", first}})["id"];
  int64_t bob_job = call("task.add", {{"title", "Quick part"}, {"island_id", b}, {"after", first}})["id"];
  call("task.move", {{"id", ann_job}, {"col", "doing"}});
  call("task.move", {{"id", bob_job}, {"col", "doing"}});

  slow.close();
  call("task.move", {{"id", first}, {"col", "done"}, {"proof", "the plan was read and agreed on"}});
  ASSERT_TRUE(slow.wait_entered(3 * kEventWaitMs)) << "Ann's checkout never reached the gate";
  // Bob's job went out and his agent started while Ann's tree is still
  // being made.
  ASSERT_FALSE(until("toast", [&](const Json& d) {
                 return d["text"] == "Bob picked up #" + std::to_string(bob_job) + ": Quick part";
               }).is_null());
  ASSERT_TRUE(wait_started(bob).has_value());
  EXPECT_FALSE(started(ann).has_value());
  Json state = call("state", Json::object());
  for (const auto& t : state["tasks"]) {
    if (t["id"] == ann_job) EXPECT_EQ(t["crew_id"], ann) << "claimed for Ann while her start waits";
    if (t["id"] == bob_job) EXPECT_EQ(t["crew_id"], bob);
  }

  // Once git goes on, Ann's job reaches her in a tree made whole.
  slow.open();
  ASSERT_FALSE(until("toast", [&](const Json& d) {
                 return d["text"] == "Ann picked up #" + std::to_string(ann_job) + ": Slow part";
               }).is_null());
  std::optional<Started> ann_start = wait_started(ann);
  ASSERT_TRUE(ann_start.has_value());
  EXPECT_TRUE(fs::exists(ann_start->tree / slow.last_file()));
  EXPECT_EQ(repo::git(ann_start->tree, {"status", "--porcelain"}), "");
}

}  // namespace
}  // namespace pelk::test
