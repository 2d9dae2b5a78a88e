// The road of one todo through the real engine: commands over HTTP, events
// over the WebSocket, the member's work merged into a real git checkout.
#include <gtest/gtest.h>

#include "squad_engine_fixture.h"

namespace pelk::test {
namespace {

namespace fs = std::filesystem;
namespace repo = pelk::testing_repo;

using RoadTest = SquadEngineTest;

TEST_F(RoadTest, OneTodoFromIdeasToDone) {
  fs::path project = tmp.path / "project";
  repo::make_repo(project);
  call("settings.set", {{"key", "sandbox"}, {"value", "off"}});
  std::string island = call("island.add", {{"name", "Alpha"}, {"path", project.string()}})["id"];
  std::string cap = call("crew.hire", {{"name", "Cap"}, {"engine", "claude"}, {"island_id", island},
                                       {"lane", "WRITE"}, {"role", "Captain"}})["id"];
  std::string gunner = call("crew.hire", {{"name", "Gunner"}, {"engine", "claude"}, {"island_id", island},
                                          {"lane", "WRITE"}})["id"];
  // until waits for an event of the given kind whose data matches, and gives null if none came in
  // time.
  EXPECT_FALSE(until("crew", [&](const Json& d) { return d["id"] == gunner; }).is_null());

  Json added = call("task.add", {{"title", "Write the feature"}, {"island_id", island}});
  ASSERT_TRUE(added["id"].is_number_integer());
  int64_t id = added["id"];
  Json tasks = until("tasks", [&](const Json& d) { return d.size() == 1 && d[0]["col"] == "ideas"; });
  ASSERT_FALSE(tasks.is_null());

  // The third argument is the HTTP status the call must return, and the error body is read from
  // that reply.
  EXPECT_EQ(call("task.move", {{"id", id}, {"col", "done"}}, 400)["error"],
            "No proof, no trophy. Add the test run, check or screenshot that proves it.");

  call("task.move", {{"id", id}, {"col", "doing"}});
  Json claimed = until("tasks", [&](const Json& d) { return d[0]["crew_id"] == gunner; });
  ASSERT_FALSE(claimed.is_null());
  Json job = until("msg", [&](const Json& d) { return d["crew_id"] == gunner && d["msg"]["kind"] == "job"; });
  ASSERT_FALSE(job.is_null());
  std::string n = std::to_string(id);
  // rfind(prefix, 0) == 0 tests that the text starts with the prefix. The job text carries more
  // after the first line.
  EXPECT_EQ(job["msg"]["text"].get<std::string>().rfind("[Job #" + n + " from the board] Write the feature\n", 0), 0u);
  EXPECT_FALSE(
      until("crew", [&](const Json& d) { return d["id"] == gunner && d["status"] == "working"; }).is_null());
  EXPECT_FALSE(until("toast", [&](const Json& d) { return d["text"] == "Gunner picked up #" + n + ": Write the feature"; })
                   .is_null());
  // Besides the event, the state snapshot must also show Gunner working.
  Json state = call("state", Json::object());
  for (const auto& m : state["crew"])
    if (m["id"] == gunner) EXPECT_EQ(m["status"], "working");

  // The member's work in its own checkout.
  fs::path tree = project / ".pelk" / "worktrees" / "gunner";
  // The worktree sits under the project's .pelk/worktrees, in a folder named with the member's
  // lowercased name.
  ASSERT_TRUE(fs::exists(tree / ".git"));
  repo::write_file(tree / "feature.txt", "it works\n");

  // Moving to done with a proof merges the worktree's change, which the read of
  // project/feature.txt below confirms.
  call("task.move", {{"id", id}, {"col", "done"}, {"proof", "cat feature.txt prints it works"}});
  EXPECT_FALSE(until("toast", [&](const Json& d) { return d["text"] == "Job done: Write the feature"; }).is_null());
  // Only the report to the captain is addressed to Cap here, so the first message event for Cap is
  // the report.
  Json report = until("msg", [&](const Json& d) { return d["crew_id"] == cap; });
  ASSERT_FALSE(report.is_null());
  EXPECT_EQ(report["msg"]["kind"], "bottle");
  EXPECT_EQ(report["msg"]["text"].get<std::string>().rfind("[Report from Gunner] #" + n + " Write the feature is done.", 0),
            0u);
  EXPECT_EQ(repo::read_file(project / "feature.txt"), "it works\n");
  Json done = call("state", Json::object())["tasks"][0];
  EXPECT_EQ(done["col"], "done");
  EXPECT_EQ(done["by"], "Gunner");
}

}  // namespace
}  // namespace pelk::test
