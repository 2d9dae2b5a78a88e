// The road of one todo through the real engine: commands over HTTP, events
// over the WebSocket, the member's work merged into a real git checkout.
#include <gtest/gtest.h>

#include "support/engine.h"
#include "support/ws_client.h"
#include "base/json.h"
#include "fake_claude_env.h"
#include "workspaces_repo.h"

namespace pelk::test {
namespace {

namespace fs = std::filesystem;
namespace repo = pelk::testing_repo;

class RoadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    repo::isolated_home();
    // Claude Code members run the fake Claude Code program, which reads its
    // input and never answers.
    old_path = pelk::testing::use_quiet_fake_claude(tmp.path / "fake-claude");
    engine = std::make_unique<Engine>(std::vector<std::string>{
        "--port", "0", "--data", (tmp.path / "data").string(), "--exit-with-stdin"});
    ASSERT_TRUE(engine->wait_up()) << engine->out();
    ws = std::make_unique<WsClient>(engine->port(), "/ws?token=" + engine->token());
    ASSERT_TRUE(ws->open());
  }
  void TearDown() override {
    setenv("PATH", old_path.c_str(), 1);
    ws.reset();
    if (engine) {
      engine->close_stdin();
      EXPECT_EQ(engine->wait_exit(), 0);
    }
  }

  Json call(const std::string& command, const Json& args, int want_status = 200) {
    auto r = api(engine->port(), engine->token(), command, dump_json(args));
    EXPECT_EQ(r.status, want_status) << command << ": " << r.body;
    return Json::parse(r.body.empty() ? "null" : r.body);
  }

  /// Reads events until one of `kind` satisfies `match`; null after 10 s.
  Json until(const std::string& kind, const std::function<bool(const Json&)>& match) {
    for (int i = 0; i < 500; ++i) {
      auto m = ws->read(10000);
      if (!m) break;
      Json e = Json::parse(m->payload);
      if (e["type"] == kind && match(e["data"])) return e["data"];
    }
    return nullptr;
  }

  repo::TempDir tmp;
  std::string old_path;
  std::unique_ptr<Engine> engine;
  std::unique_ptr<WsClient> ws;
};

TEST_F(RoadTest, OneTodoFromIdeasToDone) {
  fs::path project = tmp.path / "project";
  repo::make_repo(project);
  call("settings.set", {{"key", "sandbox"}, {"value", "off"}});
  std::string island = call("island.add", {{"name", "Alpha"}, {"path", project.string()}})["id"];
  std::string cap = call("crew.hire", {{"name", "Cap"}, {"engine", "claude"}, {"island_id", island},
                                       {"lane", "WRITE"}, {"role", "Captain"}})["id"];
  std::string gunner = call("crew.hire", {{"name", "Gunner"}, {"engine", "claude"}, {"island_id", island},
                                          {"lane", "WRITE"}})["id"];
  EXPECT_FALSE(until("crew", [&](const Json& d) { return d["id"] == gunner; }).is_null());

  Json added = call("task.add", {{"title", "Write the feature"}, {"island_id", island}});
  ASSERT_TRUE(added["id"].is_number_integer());
  int64_t id = added["id"];
  Json tasks = until("tasks", [&](const Json& d) { return d.size() == 1 && d[0]["col"] == "ideas"; });
  ASSERT_FALSE(tasks.is_null());

  EXPECT_EQ(call("task.move", {{"id", id}, {"col", "done"}}, 400)["error"],
            "No proof, no trophy. Add the test run, check or screenshot that proves it.");

  call("task.move", {{"id", id}, {"col", "doing"}});
  Json claimed = until("tasks", [&](const Json& d) { return d[0]["crew_id"] == gunner; });
  ASSERT_FALSE(claimed.is_null());
  Json job = until("msg", [&](const Json& d) { return d["crew_id"] == gunner && d["msg"]["kind"] == "job"; });
  ASSERT_FALSE(job.is_null());
  std::string n = std::to_string(id);
  EXPECT_EQ(job["msg"]["text"].get<std::string>().rfind("[Job #" + n + " from the board] Write the feature\n", 0), 0u);
  EXPECT_FALSE(until("toast", [&](const Json& d) { return d["text"] == "Gunner picked up #" + n + ": Write the feature"; })
                   .is_null());
  until("crew", [&](const Json& d) { return d["id"] == gunner; });
  Json state = call("state", Json::object());
  for (const auto& m : state["crew"])
    if (m["id"] == gunner) EXPECT_EQ(m["status"], "working");

  // The member's work in its own checkout.
  fs::path tree = project / ".pelk" / "worktrees" / "gunner";
  ASSERT_TRUE(fs::exists(tree / ".git"));
  repo::write_file(tree / "feature.txt", "it works\n");

  call("task.move", {{"id", id}, {"col", "done"}, {"proof", "cat feature.txt prints it works"}});
  EXPECT_FALSE(until("toast", [&](const Json& d) { return d["text"] == "Job done: Write the feature"; }).is_null());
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
