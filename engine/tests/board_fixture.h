// A real hub with real mission folders, and helpers to drive the board
// through its commands.
#pragma once

#include "base/agent_process.h"
#include "db/db.h"
#include "fake_claude_env.h"
#include "hub/session_table.h"
#include "hub_fixture.h"

namespace pelk::testing {

class BoardTest : public HubTest {
 protected:
  // Claude Code members start the fake Claude Code program, which reads its
  // input and never answers, outside the sandbox.
  void SetUp() override {
    HubTest::SetUp();
    old_path_ = use_quiet_fake_claude(dir.path / "fake-claude");
    // The fake terminal engine ("fake_term") too, for the other-engine members.
    fs::path terminal = fs::path(PELK_TEST_DATA).parent_path() / "fake_terminal";
    setenv("PATH", (terminal.string() + ":" + getenv("PATH")).c_str(), 1);
    auto db = test::lock_db(*hub);
    ASSERT_TRUE(db->set_setting("sandbox", "off").ok());
  }
  void TearDown() override {
    kill_all_agents();
    setenv("PATH", old_path_.c_str(), 1);
  }
  std::string old_path_;

  /// A new folder under the test's temporary folder.
  fs::path folder(const std::string& name) {
    fs::path p = dir.path / name;
    fs::create_directories(p);
    return p;
  }

  /// Adds a mission on a new folder; gives its id.
  std::string mission(const std::string& name) {
    return ok("island.add", {{"name", name}, {"path", folder(name).string()}})["id"];
  }

  /// Hires a member; gives its id.
  std::string hire(const std::string& name, const std::string& island, const std::string& engine = "claude",
                   const std::string& lane = "WRITE", const std::string& role = "Builder") {
    return ok("crew.hire",
              {{"name", name}, {"engine", engine}, {"island_id", island}, {"lane", lane}, {"role", role}})["id"];
  }

  /// Adds a todo with the given fields; gives its id.
  int64_t todo(const std::string& title, Json fields = Json::object()) {
    fields["title"] = title;
    return ok("task.add", fields)["id"].get<int64_t>();
  }

  /// The todo's TodoView; null when it is gone.
  Json task(int64_t id) {
    auto db = test::lock_db(*hub);
    auto list = db->list_tasks();
    EXPECT_TRUE(list.ok());
    for (auto& t : *list)
      if (t["id"] == id) return t;
    return nullptr;
  }

  /// The member's live status word.
  std::string status(const std::string& member) {
    return test::sessions_of(*hub).with(member, [](const Session* s) { return s ? status_word(s->status) : "none"; });
  }

  /// The member's chat, oldest first.
  std::vector<Json> chat(const std::string& member) {
    return ok("messages", {{"crew_id", member}}).get<std::vector<Json>>();
  }

  /// The event kinds among `events`, in order.
  static std::vector<std::string> kinds(const std::vector<Json>& events) {
    std::vector<std::string> out;
    for (const auto& e : events) out.push_back(e["type"]);
    return out;
  }

  /// The texts of the toasts among `events`.
  static std::vector<std::string> toasts(const std::vector<Json>& events) {
    std::vector<std::string> out;
    for (const auto& e : of_kind(events, "toast")) out.push_back(e["data"]["text"]);
    return out;
  }
};

}  // namespace pelk::testing
