// Terminal members whose program ends at once, through the real engine, with
// the sandbox on (edit lane) and off (full lane): the job goes back with the
// program's last words, goes on to a member whose program works, and is not
// handed to the broken member again until the commander acts on it or its
// program starts.
#include <sys/stat.h>

#include <fstream>

#include "squad_engine_fixture.h"
#include "support/sandbox_needed.h"
#include "terminal_base64.h"

namespace pelk::test {
namespace {

namespace fs = std::filesystem;

class TerminalHandBackTest : public SquadEngineTest, public ::testing::WithParamInterface<const char*> {
 protected:
  void SetUp() override {
    const fs::path bin = tmp.path / "bin";
    script(bin / "zed_term", "echo 'Please log in first.'\nexit 0");
    script(bin / "cid_term", "echo 'no credentials'\nexit 3");
    const char* path = std::getenv("PATH");
    old_path = path ? path : "";
    const fs::path fake_term = fs::path(PELK_TEST_DATA).parent_path() / "fake_terminal";
    ::setenv("PATH", (bin.string() + ":" + fake_term.string() + ":" + old_path).c_str(), 1);
    fs::create_directories(tmp.path / "project");
    fs::create_directories(tmp.path / "data");
    std::ofstream(tmp.path / "data" / "engines.json") << R"([{"id":"zedterm","name":"Zed Term","bin":"zed_term"},
        {"id":"cidterm","name":"Cid Term","bin":"cid_term"},
        {"id":"faketerm","name":"Fake Term","bin":"fake_term"}])";
    SquadEngineTest::SetUp();
    island = call("island.add", {{"name", "Reef"}, {"path", (tmp.path / "project").string()}})["id"];
  }

  void TearDown() override {
    SquadEngineTest::TearDown();
    ::setenv("PATH", old_path.c_str(), 1);
  }

  static void script(const fs::path& p, const std::string& body) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary | std::ios::trunc) << "#!/bin/sh\n" << body << "\n";
    ::chmod(p.c_str(), 0755);
  }

  std::string hire(const std::string& name, const std::string& engine) {
    return call("crew.hire", {{"name", name}, {"engine", engine}, {"island_id", island}, {"lane", GetParam()}})
        .value("id", "");
  }

  int64_t add_doing(const std::string& title) {
    int64_t id = call("task.add", {{"title", title}, {"island_id", island}})["id"];
    call("task.move", {{"id", id}, {"col", "doing"}});
    return id;
  }

  /// Reads events for `ms` or until `done` holds, keeping toasts and each
  /// member's terminal output; whether `done` held.
  bool watch(const std::function<bool()>& done, int ms = kEventWaitMs) {
    for (int64_t end = steady_ms() + ms; !done();) {
      int64_t left = end - steady_ms();
      if (left <= 0) return false;
      auto m = ws->read(static_cast<int>(left));
      if (!m) continue;
      Json e = Json::parse(m->payload);
      if (e["type"] == "toast") toasts.push_back(e["data"]["text"]);
      if (e["type"] == "pty") out[e["data"]["id"]] += from_base64(e["data"]["data"]);
    }
    return true;
  }

  bool toasted(const std::string& text) {
    return watch([&] { return std::find(toasts.begin(), toasts.end(), text) != toasts.end(); });
  }

  /// How many toasts begin with `prefix`.
  size_t toasts_from(const std::string& prefix) {
    return std::count_if(toasts.begin(), toasts.end(), [&](const std::string& t) { return t.rfind(prefix, 0) == 0; });
  }

  Json todo(int64_t id) {
    Json state = call("state", Json::object());
    for (const auto& t : state["tasks"])
      if (t["id"] == id) return t;
    return nullptr;
  }

  std::string status_of(const std::string& member) {
    Json state = call("state", Json::object());
    for (const auto& m : state["crew"])
      if (m["id"] == member) return m.value("status", "");
    return "";
  }

  std::string island;
  std::string old_path;
  std::map<std::string, std::string> out;
};

INSTANTIATE_TEST_SUITE_P(Lanes, TerminalHandBackTest, ::testing::Values("HOST", "WRITE"),
                         [](const auto& info) { return std::string(info.param) == "HOST" ? "Unsandboxed" : "Sandboxed"; });

TEST_P(TerminalHandBackTest, AProgramThatExitsWellAtOnceHandsItsJobBack) {
  if (std::string(GetParam()) == "WRITE") PELK_NEED_SANDBOX();
  std::string zed = hire("Zed", "zedterm");
  int64_t job = add_doing("Chart the reef");
  const std::string handed = "Couldn't give #" + std::to_string(job) + " to Zed: ";
  ASSERT_TRUE(toasted(handed + "zed_term ended at once (exit code: 0): Please log in first.")) << dump_json(toasts);
  Json t = todo(job);
  EXPECT_EQ(t["col"], "doing");
  EXPECT_TRUE(t["crew_id"].is_null()) << dump_json(t);
  EXPECT_EQ(status_of(zed), "idle");
  // Nobody else can take it, and Zed is not given it again.
  watch([] { return false; }, 1500);
  EXPECT_EQ(toasts_from(handed), 1u) << dump_json(toasts);
  EXPECT_EQ(toasts_from("Zed picked up"), 1u) << dump_json(toasts);
}

TEST_P(TerminalHandBackTest, TheJobOfABrokenMemberGoesToOneThatWorks) {
  if (std::string(GetParam()) == "WRITE") PELK_NEED_SANDBOX();
  std::string cid = hire("Cid", "cidterm");  // hired first, so picked first
  std::string eve = hire("Eve", "faketerm");
  int64_t job = add_doing("Chart the reef");
  const std::string n = std::to_string(job);
  ASSERT_TRUE(toasted("Couldn't give #" + n + " to Cid: cid_term ended at once (exit code: 3): no credentials"))
      << dump_json(toasts);
  // Eve's program reads the job: it echoes each line it reads.
  ASSERT_TRUE(watch([&] { return out[eve].find("GOT [Job #" + n + " from the board] Chart the reef") != std::string::npos; }))
      << out[eve] << dump_json(toasts);
  EXPECT_TRUE(watch([&] { return out[eve].find("GOT When it's done, run: pelk todo done " + n) != std::string::npos; }))
      << out[eve];
  EXPECT_EQ(todo(job)["crew_id"], eve);

  // Later board changes hand nothing to Cid, whose program failed to start.
  int64_t next = add_doing("Sound the depths");
  call("task.edit", {{"id", next}, {"title", "Sound the depths twice"}});
  watch([] { return false; }, 1500);
  EXPECT_EQ(toasts_from("Couldn't give"), 1u) << dump_json(toasts);
  EXPECT_EQ(toasts_from("Cid picked up"), 1u) << dump_json(toasts);
  EXPECT_TRUE(todo(next)["crew_id"].is_null());
  EXPECT_EQ(out[cid].find("no credentials") == std::string::npos, false) << "Cid's program never ran";

  // Once the commander stops Cid, the next run tries Cid again.
  call("crew.stop", {{"id", cid}});
  call("task.edit", {{"id", next}, {"title", "Sound the depths"}});
  EXPECT_TRUE(toasted("Couldn't give #" + std::to_string(next) + " to Cid: cid_term ended at once (exit code: 3): "
                      "no credentials"))
      << dump_json(toasts);
}

// A member left out after a failed start is given the job that waits once
// its program starts again, without another change on the board.
TEST_P(TerminalHandBackTest, AMemberWhoseProgramStartsAgainTakesTheWaitingJob) {
  if (std::string(GetParam()) == "WRITE") PELK_NEED_SANDBOX();
  std::string cid = hire("Cid", "cidterm");
  int64_t job = add_doing("Chart the reef");
  const std::string n = std::to_string(job);
  ASSERT_TRUE(toasted("Couldn't give #" + n + " to Cid: cid_term ended at once (exit code: 3): no credentials"))
      << dump_json(toasts);
  // The commander mends Cid's program and opens its terminal.
  const fs::path fake_term = fs::path(PELK_TEST_DATA).parent_path() / "fake_terminal" / "fake_term";
  // Put in place by a rename, as an installer would: the engine may be
  // running the old program right now (a start or a version probe), and a
  // program being run can't be opened for writing.
  fs::copy_file(fake_term, tmp.path / "bin" / "cid_term.new");
  fs::rename(tmp.path / "bin" / "cid_term.new", tmp.path / "bin" / "cid_term");
  call("pty.open", {{"id", cid}});
  EXPECT_TRUE(watch([&] { return out[cid].find("GOT [Job #" + n + " from the board] Chart the reef") != std::string::npos; }))
      << out[cid] << dump_json(toasts);
  EXPECT_EQ(todo(job)["crew_id"], cid);
}

}  // namespace
}  // namespace pelk::test
