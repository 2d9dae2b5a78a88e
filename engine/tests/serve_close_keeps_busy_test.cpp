// A member whose close is under way is busy, through the real engine: the
// close's merge waits at a gated filter in the main checkout while the
// member's next todo moves to doing. The job reaches the member only once the
// close has ended, and its copy then takes the latest from the main checkout.
// The other way round, a close made while the job's sync from the main
// checkout still runs in the member's copy waits for it, and merges.
#include <gtest/gtest.h>

#include <future>

#include "squad_engine_fixture.h"
#include "workspaces_gated_repo.h"

namespace pelk::test {
namespace {

namespace fs = std::filesystem;
namespace repo = pelk::testing_repo;

// A mission on a gated repository, with the sandbox off, and Ann on it.
class CloseKeepsBusy : public SquadEngineTest {
 protected:
  std::string mission() {
    // Ann answers each line with a turn, so she is at rest between jobs.
    fs::remove(tmp.path / "fake-claude" / "script.json");
    call("settings.set", {{"key", "sandbox"}, {"value", "off"}});
    island_ = call("island.add", {{"name", "Alpha"}, {"path", (tmp.path / "project").string()}})["id"];
    return island_;
  }
  std::string hire_ann() {
    return call("crew.hire", {{"name", "Ann"}, {"engine", "claude"}, {"island_id", island_}, {"lane", "WRITE"}})["id"];
  }

 private:
  std::string island_;
};

TEST_F(CloseKeepsBusy, AMembersNextJobWaitsUntilItsCloseEnds) {
  repo::GatedRepo project{tmp.path / "project", tmp.path / "gate", 50};
  repo::OpenGateAtEnd open_at_end{project};
  const std::string island = mission();
  const std::string ann = hire_ann();
  auto todo = [&](int64_t id) {
    Json state = call("state", Json::object());
    for (auto& t : state["tasks"])
      if (t["id"] == id) return t;
    return Json();
  };
  auto job_for = [&](int64_t id) {
    return [ann, id](const Json& d) {
      return d["crew_id"] == ann && d["msg"]["kind"] == "job" &&
             d["msg"]["text"].get<std::string>().find("[Job #" + std::to_string(id) + " ") == 0;
    };
  };

  int64_t first = call("task.add", {{"title", "Change the middle"}, {"island_id", island}})["id"];
  call("task.move", {{"id", first}, {"col", "doing"}});
  ASSERT_FALSE(until("msg", job_for(first)).is_null());
  std::optional<Started> member = wait_started(ann);
  ASSERT_TRUE(member.has_value());
  // Her turn's end hands the todo to the commander, still hers.
  ASSERT_TRUE(wait_until([&] { return todo(first)["col"] == "wait"; }, kEventWaitMs, 20));
  repo::write_file(member->tree / "m-gate.txt", "the new middle\n");

  project.close();
  auto closed = std::async(std::launch::async, [&] {
    return call("task.move", {{"id", first}, {"col", "done"}, {"proof", "cat m-gate.txt prints the new middle"}});
  });
  ASSERT_TRUE(project.wait_entered()) << "the close never reached the gate";
  int64_t next = call("task.add", {{"title", "Tidy the edges"}, {"island_id", island}})["id"];
  // The move hands the todo out before it answers: nobody may take it yet.
  call("task.move", {{"id", next}, {"col", "doing"}});
  EXPECT_TRUE(todo(next)["crew_id"].is_null()) << dump_json(todo(next));
  Json messages = call("messages", {{"crew_id", ann}});
  ASSERT_TRUE(messages.is_array()) << messages;
  for (const auto& m : messages)
    EXPECT_FALSE(m["kind"] == "job" && m["text"].get<std::string>().find("[Job #" + std::to_string(next) + " ") == 0);

  project.open();
  closed.get();
  EXPECT_EQ(repo::read_file(project.dir() / "m-gate.txt"), "the new middle\n");
  Json job = until("msg", job_for(next));
  ASSERT_FALSE(job.is_null()) << "the next job never reached Ann";
  EXPECT_EQ(job["msg"]["text"].get<std::string>().find("isn't closed yet"), std::string::npos)
      << job["msg"]["text"];
  EXPECT_EQ(todo(next)["crew_id"], ann);
}

TEST_F(CloseKeepsBusy, ACloseWhileTheJobsSyncRunsInTheCopyWaitsForItAndMerges) {
  repo::GatedRepo project{tmp.path / "project", tmp.path / "gate", 50};
  repo::OpenGateAtEnd open_at_end{project};
  const std::string island = mission();
  const std::string ann = hire_ann();
  // Ann's copy is made and her process is up before the todo that matters.
  call("crew.say", {{"id", ann}, {"text", "stand by"}});
  std::optional<Started> member = wait_started(ann);
  ASSERT_TRUE(member.has_value());
  // The commander changes the gated file on main: the next job's sync in
  // Ann's copy passes it through the gate.
  repo::write_file(project.dir() / "m-gate.txt", "the commander's middle\n");
  repo::git(project.dir(), {"commit", "-q", "-am", "a new middle"});

  project.close();
  int64_t id = call("task.add", {{"title", "Add the notes"}, {"island_id", island}})["id"];
  // The move waits for its job's hand-out, which waits at the gate.
  auto moved = std::async(std::launch::async, [&] { return call("task.move", {{"id", id}, {"col", "doing"}}); });
  ASSERT_TRUE(project.wait_entered()) << "the job's sync never reached the gate";
  repo::write_file(member->tree / "notes.txt", "Ann's notes\n");
  auto closed = std::async(std::launch::async, [&] {
    return call("task.move", {{"id", id}, {"col", "done"}, {"proof", "cat notes.txt prints Ann's notes"}});
  });
  // A close that didn't wait has failed by now; one that waits goes on.
  closed.wait_for(std::chrono::seconds(2));
  project.open();
  moved.get();
  closed.get();
  EXPECT_EQ(repo::read_file(project.dir() / "notes.txt"), "Ann's notes\n");
  EXPECT_EQ(repo::read_file(project.dir() / "m-gate.txt"), "the commander's middle\n");
  Json messages = call("messages", {{"crew_id", ann}});
  ASSERT_TRUE(messages.is_array()) << messages;
  for (const auto& m : messages)
    if (m["text"].is_string()) EXPECT_EQ(m["text"].get<std::string>().find("Not merged"), std::string::npos) << m["text"];
  Json state = call("state", Json::object());
  for (const auto& line : state["log"])
    EXPECT_EQ(dump_json(line).find("didn't merge"), std::string::npos) << dump_json(line);
}

}  // namespace
}  // namespace pelk::test
