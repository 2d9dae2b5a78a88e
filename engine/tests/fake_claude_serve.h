// The real engine with one Claude Code member, Gunner, whose program is the
// scripted fake Claude Code (fake_claude/claude): a test writes the script of
// a start, gives the member work, and reads the fake's record. Header-only.
#pragma once

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <memory>
#include <string>

#include "base/json.h"
#include "support/engine.h"
#include "support/http_client.h"
#include "support/temp_dir.h"

namespace pelk::test {

class FakeClaudeServe : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string path = std::string(PELK_TEST_DATA) + "/../fake_claude:" + std::getenv("PATH");
    engine = std::make_unique<Engine>(
        std::vector<std::string>{"--port", "0", "--data", data.path().string(), "--exit-with-stdin"},
        EnvChanges{{"PATH", path}, {"FAKE_CLAUDE_DIR", record.path().string()}});
    ASSERT_TRUE(engine->wait_up()) << engine->out();
    // The start-up scan runs the program once for its version; it is behind us.
    ASSERT_TRUE(wait_start_scan(engine->port(), engine->token()));
    probes = starts();
    call("settings.set", {{"key", "sandbox"}, {"value", "off"}});
    island = call("island.add", {{"name", "Reef"}, {"path", project.path().string()}})["id"];
    gunner = call("crew.hire", {{"name", "Gunner"}, {"engine", "claude"}, {"island_id", island}, {"lane", "READ"}})["id"];
  }
  void TearDown() override {
    engine->close_stdin();
    EXPECT_EQ(engine->wait_exit(), 0);
  }

  Json call(const std::string& cmd, const Json& body = Json::object()) {
    auto r = api(engine->port(), engine->token(), cmd, dump_json(body));
    EXPECT_EQ(r.status, 200) << cmd << ": " << r.body;
    return r.status == 200 ? Json::parse(r.body) : Json();
  }
  /// The steps of the member's n-th start (1 is its first); a start without
  /// a script answers every line with a turn.
  void script(size_t n, const Json& steps) {
    std::ofstream(record / ("script-" + std::to_string(probes + n) + ".json")) << dump_json(steps);
  }
  int64_t doing(const std::string& title) {
    int64_t id = call("task.add", {{"title", title}, {"island_id", island}})["id"];
    call("task.move", {{"id", id}, {"col", "doing"}});
    return id;
  }
  // One entry of the state's list `key` by its id.
  Json entry(const char* key, const Json& id) {
    Json state = call("state");
    for (auto& e : state[key])
      if (e["id"] == id) return e;
    return Json();
  }
  Json member() { return entry("crew", gunner); }
  Json todo(int64_t id) { return entry("tasks", id); }
  /// The member's chat, oldest first.
  Json chat() { return call("messages", {{"crew_id", gunner}}); }
  /// Lines of a file of the fake's record.
  std::vector<std::string> recorded(const char* file) {
    std::ifstream in(record / file);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);)
      if (!line.empty()) lines.push_back(line);
    return lines;
  }
  size_t starts() { return recorded("calls.jsonl").size(); }
  /// Starts of the member (not the start-up scan's).
  size_t member_starts() { return starts() - probes; }
  static bool eventually(const std::function<bool()>& done) { return wait_until(done, kEventWaitMs, 20); }

  TempDir data, project, record;
  std::unique_ptr<Engine> engine;
  std::string island, gunner;
  size_t probes = 0;  // starts of the program before the member's first
};

}  // namespace pelk::test
