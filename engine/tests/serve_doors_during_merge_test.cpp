// The engine's doors while a merge holds its repository: the real engine, a
// real git whose checkout waits at a gated filter, and more commands waiting
// on the same repository than the engine has threads for its I/O. The
// commander's state, the radio and the hook are answered meanwhile, and
// everything that waited goes through once the gate opens.
#include <gtest/gtest.h>
#include <poll.h>

#include <fstream>
#include <thread>

#include "support/agent_exchange.h"
#include "squad_engine_fixture.h"
#include "workspaces_gated_repo.h"

namespace pelk::test {
namespace {

namespace fs = std::filesystem;
namespace repo = pelk::testing_repo;

using DoorsDuringMerge = SquadEngineTest;

// A request sent now whose reply is read later.
struct Pending {
  Socket socket;
  std::string buf;
  Pending(uint16_t port, const std::string& token, const std::string& command, const Json& args) : socket(port) {
    EXPECT_TRUE(socket.send_all(request_text(port, "POST", "/api/" + command,
                                             {bearer(token), {"Content-Type", "application/json"}}, dump_json(args))));
  }
  bool answered_yet() {
    pollfd p{socket.fd(), POLLIN, 0};
    return ::poll(&p, 1, 0) > 0;
  }
  HttpReply reply() { return read_reply(socket, buf, false, 120000); }
};

TEST_F(DoorsDuringMerge, StateRadioAndHookAreAnsweredWhileAMergeHoldsTheRepository) {
  repo::GatedRepo project(tmp.path / "project", tmp.path / "gate", 100);
  repo::OpenGateAtEnd open_at_end{project};
  call("settings.set", {{"key", "sandbox"}, {"value", "off"}});
  std::string island = call("island.add", {{"name", "Alpha"}, {"path", project.dir().string()}})["id"];
  std::string gunner =
      call("crew.hire", {{"name", "Gunner"}, {"engine", "claude"}, {"island_id", island}, {"lane", "WRITE"}})["id"];
  int64_t id = call("task.add", {{"title", "Change the middle"}, {"island_id", island}})["id"];
  call("task.move", {{"id", id}, {"col", "doing"}});
  ASSERT_FALSE(until("msg", [&](const Json& d) { return d["crew_id"] == gunner && d["msg"]["kind"] == "job"; })
                   .is_null());
  std::optional<Started> member = wait_started(gunner);
  ASSERT_TRUE(member.has_value());
  uint16_t agents = member->agents_port();
  repo::write_file(member->tree / "m-gate.txt", "the new middle\n");

  // More members than the engine has I/O threads, each told something while
  // the merge holds the repository: each one's checkout waits at the gate too.
  std::vector<std::string> crew;
  unsigned waiting = std::max(2u, std::thread::hardware_concurrency()) + 2;
  for (unsigned i = 0; i < waiting; ++i)
    crew.push_back(call("crew.hire", {{"name", "Hand " + std::to_string(i)},
                                      {"engine", "claude"},
                                      {"island_id", island},
                                      {"lane", "WRITE"}})["id"]);

  project.close();
  Pending done(engine->port(), engine->token(), "task.move",
               {{"id", id}, {"col", "done"}, {"proof", "cat m-gate.txt prints the new middle"}});
  ASSERT_TRUE(project.wait_entered()) << "the merge never reached the gate";
  std::vector<std::unique_ptr<Pending>> says;
  for (const auto& m : crew)
    says.push_back(std::make_unique<Pending>(engine->port(), engine->token(), "crew.say",
                                             Json{{"id", m}, {"text", "stand by"}}));
  // Each say has written its message and goes on to the repository.
  std::set<std::string> told;
  while (told.size() < crew.size()) {
    Json msg = until("msg", [&](const Json& d) { return d["msg"]["kind"] == "me" && d["msg"]["text"] == "stand by"; });
    ASSERT_FALSE(msg.is_null()) << told.size() << " of " << crew.size() << " says came through";
    told.insert(msg["crew_id"].get<std::string>());
  }

  Json state = call("state", Json::object());
  ASSERT_TRUE(state.is_object());
  for (const auto& t : state["tasks"])
    if (t["id"] == id) EXPECT_EQ(t["col"], "done");
  std::string radio = agent_exchange(
      agents, dump_json(Json{{"op", "cli"}, {"agent", gunner}, {"token", member->token},
                             {"args", Json::array({"todo", "list"})}}) + "\n",
      60000);
  EXPECT_NE(radio.find("\"ok\":true"), std::string::npos) << radio;
  EXPECT_NE(radio.find("Change the middle"), std::string::npos) << radio;
  Json read = {{"hook_event_name", "PreToolUse"},
               {"tool_name", "Read"},
               {"tool_input", {{"file_path", (member->tree / "m-gate.txt").string()}}}};
  std::string hook = agent_exchange(
      agents, dump_json(Json{{"op", "hook"}, {"agent", gunner}, {"token", member->token}, {"event", read}}) + "\n",
      60000);
  EXPECT_NE(hook.find("\"allow\":true"), std::string::npos) << hook;
  // All of that while the merge still waits in git.
  EXPECT_FALSE(done.answered_yet());
  EXPECT_NE(repo::read_file(project.dir() / "m-gate.txt"), "the new middle\n");

  project.open();
  HttpReply moved = done.reply();
  EXPECT_EQ(moved.status, 200) << moved.body;
  EXPECT_EQ(repo::read_file(project.dir() / "m-gate.txt"), "the new middle\n");
  for (auto& say : says) {
    HttpReply r = say->reply();
    EXPECT_EQ(r.status, 200) << r.body;
  }
}

}  // namespace
}  // namespace pelk::test
