// A sandboxed member whose agent program is not installed, through the real
// engine: its start fails at once, as it does without the sandbox, and the
// job it was given goes back on the board.
#include <gtest/gtest.h>

#include <fstream>

#include "base/json.h"
#include "support/api_call.h"
#include "support/temp_dir.h"
#include "support/ws_client.h"
#include "support/sandbox_needed.h"
#include "workspaces/sandbox.h"

namespace pelk::test {
namespace {

TEST(SandboxServe, AMissingProgramFailsAtOnceAndItsJobGoesBack) {
  PELK_NEED_SANDBOX();
  TempDir data, project, home;
  std::ofstream(data / "engines.json") << R"([{"id":"ghost","name":"Ghost","bin":"no-such-agent-program"}])";
  // A PATH with bwrap and git but no agent program.
  Engine engine({"--port", "0", "--data", data.path().string(), "--exit-with-stdin"},
                {{"PATH", "/usr/bin:/bin"}, {"HOME", home.path().string()}});
  ASSERT_TRUE(engine.wait_up()) << engine.out();
  auto call = api_caller(engine);
  WsClient ws(engine.port(), "/ws?token=" + engine.token());
  ASSERT_TRUE(ws.open());
  std::string island = call("island.add", {{"name", "Reef"}, {"path", project.path().string()}})["id"];

  struct Case {
    std::string engine;
    std::string error;
  } cases[] = {
      {"claude", "Couldn't start claude: No such file or directory. Is Claude Code installed and on your PATH?"},
      {"ghost", "Couldn't start no-such-agent-program: No such file or directory. Is it installed and on your PATH?"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.engine);
    const std::string name = "Rex" + std::to_string(++n);
    std::string id = call("crew.hire", {{"name", name}, {"engine", c.engine}, {"island_id", island},
                                        {"lane", "WRITE"}})["id"];
    ASSERT_FALSE(id.empty());
    // The commander's message gets the failure as the answer.
    EXPECT_EQ(call("crew.say", {{"id", id}, {"text", "ahoy"}}, 400)["error"], c.error);

    int64_t todo = call("task.add", {{"title", "Chart the reef"}, {"island_id", island}, {"want", id}})["id"];
    call("task.move", {{"id", todo}, {"col", "doing"}});
    const std::string handed_back = "Couldn't give #" + std::to_string(todo) + " to " + name + ": " + c.error;
    std::vector<std::string> toasts;
    for (int i = 0; i < 200; ++i) {
      auto m = ws.read();
      if (!m) break;
      Json e = Json::parse(m->payload);
      if (e["type"] == "toast") toasts.push_back(e["data"]["text"]);
      if (!toasts.empty() && toasts.back() == handed_back) break;
    }
    ASSERT_FALSE(toasts.empty());
    EXPECT_EQ(toasts.back(), handed_back) << dump_json(toasts);
    for (const auto& t : toasts) EXPECT_EQ(t.find("picked up"), std::string::npos) << t;
    Json state = call("state", Json::object());
    for (const auto& t : state["tasks"]) {
      if (t["id"] != todo) continue;
      EXPECT_EQ(t["col"], "doing");
      EXPECT_TRUE(t["crew_id"].is_null()) << dump_json(t);
    }
    // Done with this todo, so the next member is not offered it.
    call("task.delete", {{"id", todo}});
  }
  engine.close_stdin();
  EXPECT_EQ(engine.wait_exit(), 0);
}

}  // namespace
}  // namespace pelk::test
