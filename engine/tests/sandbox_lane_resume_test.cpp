// A member moved across the sandbox's wall, through the real engine and
// real bwrap: its program keeps its conversation in the home it runs with,
// a private one inside the sandbox and the user's outside, so a start on the
// other side of the wall begins a fresh conversation instead of asking to
// take up one that isn't there (which fails the job it was given). A move
// between the lanes inside the sandbox keeps the conversation.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include "base/json.h"
#include "base/text_file.h"
#include "support/api_call.h"
#include "support/sandbox_needed.h"
#include "support/temp_dir.h"
#include "support/wait_until.h"

namespace pelk::test {
namespace {
namespace fs = std::filesystem;

// Claude Code as far as starts go: it notes its arguments (one line a start)
// in its home,
// names its conversation, and ends a turn for each line it reads.
constexpr const char* kAgent =
    "#!/bin/sh\n"
    "[ \"$1\" = --version ] && { echo 1.0; exit 0; }\n"
    "printf '%s ' \"$@\" | tr '\\n' ' ' >> \"$HOME/starts.log\"; echo >> \"$HOME/starts.log\"\n"
    "echo '{\"type\":\"system\",\"subtype\":\"init\",\"session_id\":\"talk-1\",\"apiKeySource\":\"ANTHROPIC_API_KEY\"}'\n"
    "while IFS= read -r line; do\n"
    "  echo '{\"type\":\"result\",\"subtype\":\"success\",\"is_error\":false,\"result\":\"Aye.\",\"duration_ms\":5,"
    "\"total_cost_usd\":0}'\n"
    "done\n";

class SandboxLaneResume : public ::testing::Test {
 protected:
  void SetUp() override { PELK_NEED_SANDBOX(); }
  TempDir tmp;
};

TEST_F(SandboxLaneResume, AStartAcrossTheWallBeginsAFreshConversation) {
  const fs::path home = tmp / "home", data = tmp / "data", bin = tmp / "bin", project = tmp / "project";
  for (const auto& d : {home, data, bin, project}) fs::create_directories(d);
  std::ofstream(bin / "claude") << kAgent;
  ::chmod((bin / "claude").c_str(), 0755);
  Engine engine({"--port", "0", "--data", data.string(), "--exit-with-stdin"},
                {{"PATH", bin.string() + ":/usr/bin:/bin:/usr/sbin:/sbin"}, {"HOME", home.string()}});
  ASSERT_TRUE(engine.wait_up()) << engine.out();
  auto call = api_caller(engine);
  const std::string island = call("island.add", {{"name", "p"}, {"path", project.string()}})["id"];
  const std::string id =
      call("crew.hire", {{"name", "Gunner"}, {"engine", "claude"}, {"island_id", island}, {"lane", "WRITE"}})["id"];
  const fs::path inside = data / "agents" / id / "home/starts.log", outside = home / "starts.log";
  // The starts noted in `log`, one line each.
  auto starts = [&](const fs::path& log) {
    std::vector<std::string> all;
    std::istringstream in(read_text_file(log).value_or(""));
    for (std::string line; std::getline(in, line);)
      if (!line.empty()) all.push_back(line);
    return all;
  };
  // Each lane in turn, starting a new process with one line; whether that
  // start takes up the conversation.
  struct Move {
    const char* lane;
    bool resumes;
  } moves[] = {
      {"WRITE", false},  // the first start has no conversation yet
      {"READ", true},    // inside the sandbox both lanes share the private home
      {"HOST", false},   // out of the sandbox: the user's home
      {"HOST", true},    // a move to the lane it is on stops it and starts it again there
      {"WRITE", false},  // back inside
  };
  bool first = true;
  for (const auto& m : moves) {
    SCOPED_TRACE(m.lane);
    const fs::path log = std::string(m.lane) == "HOST" ? outside : inside;
    const size_t before = starts(log).size();
    if (!first) call("crew.lane", {{"id", id}, {"lane", m.lane}});
    first = false;
    call("crew.say", {{"id", id}, {"text", "Report."}});
    ASSERT_TRUE(wait_until([&] { return starts(log).size() == before + 1; })) << "no start on " << m.lane;
    // The turn is over before the next move cuts the process.
    ASSERT_TRUE(wait_until([&] {
      const Json state = call("state", Json::object());
      for (const auto& c : state["crew"])
        if (c["id"] == id) return c["status"] != "working";
      return false;
    }));
    const std::string args = starts(log).back();
    EXPECT_EQ(args.find("--resume talk-1") != std::string::npos, m.resumes) << args;
  }
  engine.close_stdin();
  EXPECT_EQ(engine.wait_exit(), 0);
}

}  // namespace
}  // namespace pelk::test
