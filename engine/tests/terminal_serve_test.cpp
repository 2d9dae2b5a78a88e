// A terminal member through the real engine: hired, opened, typed into and
// watched over the command API and the event WebSocket.
#include <gtest/gtest.h>

#include <fstream>

#include "base/json.h"
#include "support/engine.h"
#include "support/http_client.h"
#include "support/temp_dir.h"
#include "support/ws_client.h"
#include "terminal_base64.h"

namespace pelk::test {
namespace {


TEST(TerminalServe, TheCommanderWatchesAndTypesOverTheWire) {
  TempDir data, project;
  std::ofstream(data / "engines.json") << R"([{"id":"faketerm","name":"Fake Term","bin":"fake_term"}])";
  std::string path = std::string(PELK_TEST_DATA) + "/../fake_terminal:" + std::getenv("PATH");
  Engine engine({"--port", "0", "--data", data.path().string(), "--exit-with-stdin"}, {{"PATH", path}});
  ASSERT_TRUE(engine.wait_up()) << engine.out();
  auto call = [&](const std::string& cmd, const Json& body) {
    auto r = api(engine.port(), engine.token(), cmd, dump_json(body));
    EXPECT_EQ(r.status, 200) << cmd << ": " << r.body;
    return r.status == 200 ? Json::parse(r.body) : Json();
  };
  WsClient ws(engine.port(), "/ws?token=" + engine.token());
  ASSERT_TRUE(ws.open());

  std::string island = call("island.add", {{"name", "Reef"}, {"path", project.path().string()}})["id"];
  std::string id = call("crew.hire", {{"name", "Tess"}, {"engine", "faketerm"}, {"island_id", island},
                                      {"lane", "HOST"}})["id"];
  ASSERT_FALSE(id.empty());
  EXPECT_TRUE(call("pty.open", {{"id", id}})["scrollback"].is_string());

  std::string output;
  bool ended = false;
  auto read_until = [&](const std::string& text) {
    for (int i = 0; i < 200 && output.find(text) == std::string::npos && !ended; ++i) {
      auto m = ws.read();
      if (!m) break;
      Json e = Json::parse(m->payload);
      if (e["type"] == "pty" && e["data"]["id"] == id) output += from_base64(e["data"]["data"]);
      if (e["type"] == "pty_end" && e["data"]["id"] == id) ended = true;
    }
    return output.find(text) != std::string::npos;
  };
  EXPECT_TRUE(read_until("TERM xterm-256color")) << output;
  call("pty.input", {{"id", id}, {"data", "ahoy\r"}});
  EXPECT_TRUE(read_until("GOT ahoy")) << output;
  call("pty.input", {{"id", id}, {"data", "bye\r"}});
  EXPECT_TRUE(read_until("BYE"));
  read_until("never printed");
  EXPECT_TRUE(ended);

  engine.close_stdin();
  EXPECT_EQ(engine.wait_exit(), 0);
}

}  // namespace
}  // namespace pelk::test
