// A hub with a mission and a member on the fake terminal engine, and a
// reader of the terminal's output as the "pty" events carry it.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "hub/broadcast.h"
#include "hub/session_table.h"
#include "sessions/stop_member.h"
#include "hub_fixture.h"
#include "terminal_base64.h"

namespace pelk::testing {


class TerminalTest : public HubTest {
 protected:
  static void SetUpTestSuite() {
    // The quiet limit is read once per process: one second for these tests.
    ::setenv("PELK_TEST_QUIET_MS", "1000", 1);
    std::string path = std::string(PELK_TEST_DATA) + "/../fake_terminal";
    if (const char* p = std::getenv("PATH")) path += std::string(":") + p;
    ::setenv("PATH", path.c_str(), 1);
  }

  void SetUp() override {
    HubTest::SetUp();
    fs::create_directories(dir.path / "project");
    std::ofstream(dir.path / "data" / "engines.json")
        << R"([{"id":"faketerm","name":"Fake Term","bin":"fake_term"}])";
    sub = test::events_of(*hub).subscribe();
    island = ok("island.add", {{"name", "Reef"}, {"path", (dir.path / "project").string()}})["id"];
    member = hire("Tess");
  }

  void TearDown() override {
    // Ends every terminal this test left open and waits for its pump.
    std::vector<std::string> open;
    test::sessions_of(*hub).with_all([&](const SessionTable::Map& all) {
      for (auto& [id, s] : all)
        if (s.terminal) open.push_back(id);
    });
    for (auto& id : open) {
      stop_member(*hub, id);
      wait_for([&] { return ended(id); });
    }
  }

  std::string hire(const std::string& name) {
    auto r = ok("crew.hire", {{"name", name}, {"engine", "faketerm"}, {"island_id", island}, {"lane", "HOST"}});
    return r.value("id", "");
  }

  /// Reads waiting events into `events` and the member's output into `out`.
  void pump_events() {
    for (auto& e : drain(*sub)) {
      if (e["type"] == "pty") {
        std::string bytes = from_base64(e["data"]["data"].get<std::string>());
        EXPECT_LE(bytes.size(), 8192u);
        out[e["data"]["id"].get<std::string>()] += bytes;
      }
      events.push_back(std::move(e));
    }
  }

  /// Waits up to `ms` for `done`, reading events meanwhile.
  bool wait_for(const std::function<bool()>& done, int ms = test::kEventWaitMs) {
    return test::wait_until([&] {
      pump_events();
      return done();
    }, ms);
  }

  /// Waits until the member's output holds `text`.
  bool saw(const std::string& text, const std::string& id = "") {
    const std::string who = id.empty() ? member : id;
    return wait_for([&] { return out[who].find(text) != std::string::npos; });
  }

  /// Whether "pty_end" has come for the member.
  bool ended(const std::string& id) {
    for (auto& e : events)
      if (e["type"] == "pty_end" && e["data"]["id"] == id) return true;
    return false;
  }

  /// The member's status, station and label in its latest "crew" event.
  std::string last_crew_state(const std::string& id) {
    for (auto it = events.rbegin(); it != events.rend(); ++it)
      if ((*it)["type"] == "crew" && (*it)["data"]["id"] == id) {
        auto& d = (*it)["data"];
        return d["status"].get<std::string>() + "/" + d["station"].get<std::string>() + "/" +
               d["label"].get<std::string>();
      }
    return "";
  }

  /// The number on the member's output line `key N` (e.g. "PID 123"), once
  /// that whole line has come; -1 when it doesn't come.
  pid_t number_after(const std::string& key, const std::string& id = "") {
    const std::string who = id.empty() ? member : id;
    pid_t n = -1;
    wait_for([&] {
      const std::string& text = out[who];
      auto at = text.find(key + " ");
      if (at == std::string::npos) return false;
      auto end = text.find_first_of("\r\n", at);
      if (end == std::string::npos) return false;  // the line is still on its way
      n = static_cast<pid_t>(std::stol(text.substr(at + key.size() + 1, end - at - key.size() - 1)));
      return true;
    });
    return n;
  }

  std::unique_ptr<Subscription> sub;
  std::vector<Json> events;
  std::map<std::string, std::string> out;
  std::string island;
  std::string member;
};

}  // namespace pelk::testing
