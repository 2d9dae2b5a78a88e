// Two members of a plain Python repository (no .gitignore) each run its
// tests with the real python3, through the real engine, and both close their
// todos: what the test runs leave behind never makes the two merges clash.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <set>
#include <thread>

#include "squad_engine_fixture.h"
#include "support/sandbox_needed.h"
#include "workspaces/sandbox.h"

namespace pelk::test {
namespace {

namespace fs = std::filesystem;
namespace repo = pelk::testing_repo;

class ByproductTest : public SquadEngineTest {
 protected:
  // Each member writes a module of its own and runs the repository's tests,
  // which import one that both share; `written_anyway` runs python3 without
  // the agents' word not to write bytecode, as a tool that clears it would.
  void two_members_close(bool sandbox, bool written_anyway) {
    std::ofstream(tmp.path / "fake-claude" / "script.json") << R"([{"orders": true}])";
    const std::string n = std::to_string(++round_);
    fs::path project = tmp.path / ("project" + n);
    repo::make_repo(project);
    // Inside the sandbox the fake agent finds its script in its working
    // folder, and keeps its records there (kept out of git locally).
    repo::write_file(project / "script.json", R"([{"orders": true}])");
    repo::write_file(project / ".git/info/exclude", "calls.jsonl\nstdin.jsonl\n");
    repo::write_file(project / "calc.py", "def add(a, b):\n    return a + b\n");
    repo::commit_file(project, "test_calc.py",
                      "import unittest\nimport calc\n\n\nclass Add(unittest.TestCase):\n"
                      "    def test_add(self):\n        self.assertEqual(calc.add(1, 2), 3)\n");
    call("settings.set", {{"key", "sandbox"}, {"value", sandbox ? "on" : "off"}});
    std::string island = call("island.add", {{"name", "Py" + n}, {"path", project.string()}})["id"];
    const std::string python = written_anyway ? "env -u PYTHONDONTWRITEBYTECODE python3" : "python3";
    struct Job {
      std::string member, file, id;
      int64_t todo = 0;
    } jobs[] = {{"Ann" + n, "part_a.py", "", 0}, {"Bob" + n, "part_b.py", "", 0}};
    for (auto& j : jobs) {
      j.id = call("crew.hire", {{"name", j.member}, {"engine", "claude"}, {"island_id", island}, {"lane", "WRITE"}})["id"];
      std::string title = "run: echo 'X = 1' > " + j.file + " && " + python + " -m unittest -q";
      j.todo = call("task.add", {{"title", title}, {"island_id", island}, {"crew_id", j.id}})["id"];
    }
    std::set<std::string> turned;
    for (auto& j : jobs) call("task.move", {{"id", j.todo}, {"col", "doing"}});
    ASSERT_FALSE(until("msg", [&](const Json& d) {
                   if (d["msg"]["kind"] == "turn") turned.insert(d["crew_id"].get<std::string>());
                   return turned.size() == 2;
                 }).is_null());
    for (auto& j : jobs) {
      fs::path tree = project / ".pelk" / "worktrees" / branch_slug(j.member);
      ASSERT_TRUE(fs::exists(tree / j.file)) << j.member << "'s job didn't run";
      EXPECT_EQ(fs::exists(tree / "__pycache__"), written_anyway) << j.member;
    }

    for (auto& j : jobs) call("task.move", {{"id", j.todo}, {"col", "done"}, {"proof", "python3 -m unittest: OK"}});
    for (auto& j : jobs) {
      for (int64_t end = steady_ms() + 60000; !fs::exists(project / j.file) && steady_ms() < end;)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      EXPECT_EQ(repo::read_file(project / j.file), "X = 1\n") << j.member << "'s work wasn't merged";
    }
    EXPECT_EQ(repo::git(project, {"ls-tree", "-r", "--name-only", "HEAD"}),
              "README\ncalc.py\npart_a.py\npart_b.py\nscript.json\ntest_calc.py");
  }
  int round_ = 0;
};

TEST_F(ByproductTest, BothMergesLandWithoutTheSandbox) {
  for (bool written_anyway : {false, true}) {
    SCOPED_TRACE(written_anyway ? "bytecode written anyway" : "as the agents run");
    two_members_close(false, written_anyway);
    if (HasFatalFailure()) return;
  }
}

TEST_F(ByproductTest, BothMergesLandInTheSandbox) {
  PELK_NEED_SANDBOX();
  for (bool written_anyway : {false, true}) {
    SCOPED_TRACE(written_anyway ? "bytecode written anyway" : "as the agents run");
    two_members_close(true, written_anyway);
    if (HasFatalFailure()) return;
  }
}

}  // namespace
}  // namespace pelk::test
