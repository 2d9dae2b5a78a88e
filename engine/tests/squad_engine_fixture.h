// The real engine for a squad test: Claude Code members run the fake Claude
// Code program (it reads its input and never answers), git ignores the
// machine's configuration, and `pelk serve` runs on a data folder that
// outlives a stop, a kill and a new start. Commands go over HTTP, events come
// over the WebSocket. Header-only.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <optional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/json.h"
#include "fake_claude_env.h"
#include "support/engine.h"
#include "support/http_client.h"
#include "support/ws_client.h"
#include "workspaces_repo.h"

namespace pelk::test {

/// What a started member's process was given.
struct Started {
  std::string token, sock;
  std::filesystem::path tree;
  /// The port of the agents' socket.
  uint16_t agents_port() const { return static_cast<uint16_t>(std::stoi(sock.substr(sock.rfind(':') + 1))); }
};

class SquadEngineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testing_repo::isolated_home();
    old_path_ = pelk::testing::use_quiet_fake_claude(tmp.path / "fake-claude");
    ASSERT_NO_FATAL_FAILURE(start());
  }
  void TearDown() override {
    setenv("PATH", old_path_.c_str(), 1);
    ws.reset();
    if (engine) {
      engine->close_stdin();
      EXPECT_EQ(engine->wait_exit(), 0);
    }
  }

  /// Starts the engine on the test's data folder and opens its event stream
  /// (SetUp does it once; a test starts it again after a kill).
  void start() {
    engine = std::make_unique<Engine>(
        std::vector<std::string>{"--port", "0", "--data", (tmp.path / "data").string(), "--exit-with-stdin"});
    ASSERT_TRUE(engine->wait_up()) << engine->out();
    ws = std::make_unique<WsClient>(engine->port(), "/ws?token=" + engine->token());
    ASSERT_TRUE(ws->open());
  }

  /// Kills the engine's whole process group (the engine and every git it
  /// runs), as a power cut, a logout or Ctrl-C in its terminal ends them.
  void kill_group() {
    ::kill(-engine->pid(), SIGKILL);
    EXPECT_TRUE(engine->wait_exit().has_value());
    ws.reset();
    engine.reset();
  }

  /// Runs a command, expects the status `want` and gives the reply's JSON.
  /// The reply may take up to a minute: a command that makes or merges a
  /// member's tree runs git on thousands of files on a busy machine.
  Json call(const std::string& command, const Json& args, int want = 200) {
    Socket s(engine->port());
    std::vector<std::pair<std::string, std::string>> headers = {bearer(engine->token()),
                                                                {"Content-Type", "application/json"}};
    HttpReply r;
    std::string buf;
    if (s.ok() && s.send_all(request_text(engine->port(), "POST", "/api/" + command, headers, dump_json(args))))
      r = read_reply(s, buf, false, 60000);
    EXPECT_EQ(r.status, want) << command << ": " << r.body;
    return Json::parse(r.body.empty() ? "null" : r.body);
  }

  /// Reads events until one of `kind` satisfies `match`; null after
  /// `timeout_ms`. Every toast read on the way is kept in `toasts`.
  Json until(const std::string& kind, const std::function<bool(const Json&)>& match, int timeout_ms = 60000) {
    for (int64_t end = steady_ms() + timeout_ms; steady_ms() < end;) {
      auto m = ws->read(static_cast<int>(std::max<int64_t>(1, end - steady_ms())));
      if (!m) break;
      Json e = Json::parse(m->payload);
      if (e["type"] == "toast") toasts.push_back(e["data"]["text"].get<std::string>());
      if (e["type"] == kind && match(e["data"])) return e["data"];
    }
    return nullptr;
  }

  /// What the member's first start was given, from the fake Claude Code's
  /// record; none when it has not started.
  std::optional<Started> started(const std::string& member_id) {
    std::ifstream in(tmp.path / "fake-claude" / "calls.jsonl");
    for (std::string line; std::getline(in, line);) {
      auto c = parse_json(line);
      if (!c || (*c)["env"].value("PELK_AGENT", "") != member_id) continue;
      return Started{(*c)["env"]["PELK_TOKEN"], (*c)["env"]["PELK_SOCK"], (*c)["cwd"].get<std::string>()};
    }
    return std::nullopt;
  }

  /// Waits for the member's first start.
  std::optional<Started> wait_started(const std::string& member_id, int timeout_ms = 60000) {
    for (int64_t end = steady_ms() + timeout_ms; steady_ms() < end;) {
      if (auto s = started(member_id)) return s;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return started(member_id);
  }

  testing_repo::TempDir tmp;
  std::unique_ptr<Engine> engine;
  std::unique_ptr<WsClient> ws;
  std::vector<std::string> toasts;

 private:
  std::string old_path_;
};

}  // namespace pelk::test
