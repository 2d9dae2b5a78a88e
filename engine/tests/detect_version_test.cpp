#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <thread>

#include "base/clock.h"
#include "detect/version_probe.h"
#include "detect_fixture.h"
#include "support/proc_view.h"

namespace pelk {
namespace {

using testing::TempDir;

TEST(PickVersion, FromTheFirstNonEmptyLine) {
  struct Case {
    std::string out;
    std::optional<std::string> want;
  } cases[] = {
      {"1.2.3\n", "1.2.3"},
      {"codex-cli 0.46.0\n", "0.46.0"},
      {"\n  \r\n  tool v2.0.1 (build 7)\r\n", "2.0.1"},
      {"Welcome to the tool\n1.0.0\n", "Welcome to the tool"},  // the first line decides
      {"build 42 of 7.1\n", "7.1"},                             // "42" has no dot
      {"vv3.4", "3.4"},                                         // every leading v goes
      {"v", ""},
      {"Tool 12", "Tool 12"},
      {".5 x1.2 9.9", "9.9"},
      {"\u00e9dition 1.0", "1.0"},
      {std::string(40, 'x') + "\n", std::string(32, 'x')},
      {std::string(30, 'x') + " \u00e9\u00e9\u00e9",
       std::string(30, 'x') + " \u00e9"},  // characters, not bytes
      {"", std::nullopt},
      {" \n\t\n", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(pick_version(c.out), c.want) << c.out;
}

// True once `pid` has ended (a zombie waiting for its reaper counts as ended).
bool gone(pid_t pid) {
  return test::wait_until([&] { return test::process_ended(pid); }, test::kEventWaitMs, 20);
}

pid_t read_pid(const std::filesystem::path& p) {
  std::ifstream in(p);
  pid_t pid = 0;
  in >> pid;
  return pid;
}

class ProbeTest : public ::testing::Test {
 protected:
  void SetUp() override { ::setenv("TMPDIR", tmp.str().c_str(), 1); }
  // No probe leaves its temporary file behind.
  void TearDown() override {
    ::unsetenv("TMPDIR");
    EXPECT_TRUE(std::filesystem::is_empty(tmp.path()));
  }
  TempDir bin, tmp;
};

TEST_F(ProbeTest, ReadsWhatTheToolPrints) {
  struct Case {
    std::string what;
    std::string body;
    std::optional<std::string> want;
  } cases[] = {
      {"plain", "echo \"tool 1.2.3\"", "1.2.3"},
      {"failing exit code", "echo 4.5.6; exit 3", "4.5.6"},
      {"version on standard error only", "echo 1.0 >&2", std::nullopt},
      {"nothing printed", "true", std::nullopt},
      {"asked with --version", "echo \"$# $1\"", "1 --version"},
      {"private temporary file", "echo \"mode $(stat -L -c %a /proc/self/fd/1)\"", "mode 600"},
      // The output file has no name even while the tool runs: an engine
      // stopped mid-probe leaves nothing in the temporary folder.
      {"no name in the temporary folder", "echo \"$(ls -A \"$TMPDIR\" | wc -l).0\"", "0.0"},
      {"long output, first line used", "echo 9.8.7; head -c 20000 /dev/zero | tr '\\0' x", "9.8.7"},
      // 4095 bytes, then a character that the 4096-byte limit cuts in two.
      {"character cut by the limit", "echo 1.0; head -c 4091 /dev/zero | tr '\\0' x; printf '\\303\\251'",
       std::nullopt},
      {"invalid UTF-8", "printf '2.0 \\377\\n'", std::nullopt},
  };
  for (const auto& c : cases) {
    auto p = bin.script("tool", c.body);
    EXPECT_EQ(probe_version(p.string()), c.want) << c.what;
  }
  EXPECT_EQ(probe_version((bin.path() / "missing").string()), std::nullopt);
  bin.write("plain", "echo 1.0");  // not executable
  EXPECT_EQ(probe_version((bin.path() / "plain").string()), std::nullopt);
}

TEST_F(ProbeTest, RunsWithTheGivenEnvironment) {
  auto p = bin.script("tool", "echo \"${SECRET_KEY:-unset} ${KEEP}\"");
  EXPECT_EQ(probe_version(p.string(), std::vector<std::string>{"KEEP=3.2.1"}), "3.2.1");
  EXPECT_EQ(probe_version(p.string(), std::vector<std::string>{}), "unset");
}

TEST_F(ProbeTest, ChildLeftRunningIsStoppedWithTheTool) {
  auto pidfile = bin.path() / "child.pid";
  auto p = bin.script("tool", "sleep 30 & echo $! > " + pidfile.string() + "\necho 5.0.1");
  int64_t start = steady_ms();
  EXPECT_EQ(probe_version(p.string()), "5.0.1");
  EXPECT_LT(steady_ms() - start, 20000);  // not held up by the child's 30 s
  pid_t child = read_pid(pidfile);
  ASSERT_GT(child, 0);
  EXPECT_TRUE(gone(child));
}

// The one test that takes the full limit.
TEST_F(ProbeTest, ToolThatNeverEndsIsKilledAtTheLimit) {
  auto pidfile = bin.path() / "child.pid";
  auto p = bin.script("tool", "sleep 60 & echo $! > " + pidfile.string() + "\necho 1.0.0\nsleep 60");
  int64_t start = steady_ms();
  EXPECT_EQ(probe_version(p.string()), std::nullopt);  // its version was printed, but it never ended
  int64_t took = steady_ms() - start;
  EXPECT_GE(took, kVersionProbeLimitMs);
  EXPECT_LT(took, kVersionProbeLimitMs + 30000);  // not held up by its 60 s
  pid_t child = read_pid(pidfile);
  ASSERT_GT(child, 0);
  EXPECT_TRUE(gone(child));  // the whole group goes
}

}  // namespace
}  // namespace pelk
