// The engine runs the programs it finds on its PATH (git, bwrap, each agent
// tool's version probe) outside every sandbox, through the real engine. A
// mission that is a folder on that PATH, holds one, holds the folder a PATH
// link leads to, or holds the git the engine runs is refused, since its
// members could write a program there. A mission stored before its folder
// went on the PATH is left off it at the next start, and a program on the
// PATH that is a link into a mission is passed over: the git, bwrap and
// agent tools planted there never run.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "base/json.h"
#include "support/api_call.h"
#include "support/sandbox_needed.h"
#include "support/temp_dir.h"
#include "support/wait_until.h"
#include "workspaces_repo.h"

namespace pelk::test {
namespace {
namespace fs = std::filesystem;

void write_program(const fs::path& file, const std::string& text) {
  fs::create_directories(file.parent_path());
  std::ofstream(file) << "#!/bin/sh\n" << text;
  ::chmod(file.c_str(), 0755);
}

class SandboxEnginePath : public ::testing::Test {
 protected:
  void SetUp() override { PELK_NEED_SANDBOX(); }
  TempDir tmp;
};

TEST_F(SandboxEnginePath, NoMissionHoldsAFolderOfTheEnginesPath) {
  const fs::path home = tmp / "home", data = tmp / "data", bin = tmp / "bin", marks = tmp / "marks",
                 project = home / "project", scripts = home / "bin", tools = home / "tools",
                 dotfiles = home / "dotfiles", linked = home / ".local/bin", clone = home / "clone",
                 links = home / "links", wrapper = home / "wrapper", git_first = home / "git-first";
  for (const auto& d : {data, bin, marks, scripts, tools / "bin", dotfiles / "bin", linked.parent_path(), links,
                        git_first})
    fs::create_directories(d);
  fs::create_symlink(dotfiles / "bin", linked);
  // A program on the PATH that is a link into a mission (a tool's clone),
  // and a git the user wraps.
  write_program(clone / "codex", "touch " + (marks / "codex").string() + "\nexit 1\n");
  fs::create_symlink(clone / "codex", links / "codex");
  write_program(wrapper / "git", "exec /usr/bin/git \"$@\"\n");
  fs::create_symlink(wrapper / "git", git_first / "git");
  write_program(bin / "claude", "[ \"$1\" = --version ] && { echo 1.0; exit 0; }\ntouch .started\ncat > /dev/null\n");
  fs::create_directories(project);
  std::ofstream(project / "a.txt") << "a\n";
  testing_repo::git(project, {"init", "-q", "-b", "main"});
  testing_repo::git(project, {"add", "-A"});
  testing_repo::git(project, {"commit", "-q", "-m", "first"});
  const std::string base_path = bin.string() + ":/usr/bin:/bin:/usr/sbin:/sbin";

  // The mission is stored while its bin folder is not on the PATH.
  std::string island;
  {
    Engine engine({"--port", "0", "--data", data.string(), "--exit-with-stdin"},
                  {{"PATH", base_path}, {"HOME", home.string()}});
    ASSERT_TRUE(engine.wait_up()) << engine.out();
    island = api_call(engine, "island.add", {{"name", "project"}, {"path", project.string()}})["id"];
    api_call(engine, "island.add", {{"name", "clone"}, {"path", clone.string()}});
    engine.close_stdin();
    ASSERT_EQ(engine.wait_exit(), 0);
  }
  // Then a member's work puts programs there, and the folder goes first on the PATH.
  for (const char* name : {"git", "bwrap", "gemini"})
    write_program(project / "bin" / name, "touch " + (marks / name).string() + "\nexit 1\n");
  const std::string path = git_first.string() + ":" + (project / "bin").string() + ":" + scripts.string() + ":" +
                           (tools / "bin").string() + ":" + linked.string() + ":" + links.string() + ":" + base_path;
  Engine engine({"--port", "0", "--data", data.string(), "--exit-with-stdin"},
                {{"PATH", path}, {"HOME", home.string()}});
  ASSERT_TRUE(engine.wait_up()) << engine.out();
  auto call = api_caller(engine);

  // Each layout is refused with the folder named.
  const std::string on_path =
      ", a folder on the engine's PATH, whose programs the engine runs outside the sandbox. Pick a project folder "
      "that holds none.";
  struct Refused {
    fs::path mission;
    std::string says;
  } refused[] = {
      {scripts, "That folder is " + scripts.string() + on_path},
      {tools, "That folder holds " + (tools / "bin").string() + on_path},
      {dotfiles, "That folder holds " + linked.string() + " (a link to " + (dotfiles / "bin").string() + ")" + on_path},
      {wrapper, "That folder holds " + (wrapper / "git").string() +
                    ", the git the engine runs outside the sandbox. Pick a project folder that holds none."},
  };
  for (const auto& r : refused) {
    SCOPED_TRACE(r.mission);
    EXPECT_EQ(call("island.add", {{"name", "x"}, {"path", r.mission.string()}}, 400)["error"], r.says);
  }

  // The stored mission's folder is off the engine's PATH: a member's start
  // (git and bwrap) and a scan of the agent tools run nothing planted there.
  std::string id = call("crew.hire", {{"name", "Cap"}, {"engine", "claude"}, {"island_id", island},
                                      {"lane", "WRITE"}, {"role", "Captain"}})["id"];
  call("crew.say", {{"id", id}, {"text", "Go."}});
  std::string mate = call("crew.hire", {{"name", "Mate"}, {"engine", "claude"}, {"island_id", island},
                                        {"lane", "WRITE"}})["id"];
  call("crew.say", {{"id", mate}, {"text", "Go."}});
  EXPECT_TRUE(wait_until([&] { return fs::exists(project / ".started") &&
                                      fs::exists(project / ".pelk/worktrees/mate/.started"); }, 60000))
      << "the members never started";
  call("engines.scan", Json::object());
  Json gemini, codex;
  EXPECT_TRUE(wait_until([&] {
    const Json state = call("state", Json::object());
    for (const auto& e : state["detect"].value("engines", Json::array())) {
      if (e["id"] == "gemini") gemini = e;
      if (e["id"] == "codex") codex = e;
    }
    return !gemini.is_null() && !codex.is_null();
  }, 60000));
  EXPECT_EQ(gemini.value("found", true), false) << dump_json(gemini);
  EXPECT_EQ(codex.value("found", true), false) << dump_json(codex);
  engine.close_stdin();
  EXPECT_EQ(engine.wait_exit(), 0);
  EXPECT_TRUE(fs::is_empty(marks)) << "a program planted in a mission ran outside the sandbox";
  EXPECT_NE(engine.err().find("The engine leaves " + (project / "bin").string() + " off its PATH"), std::string::npos)
      << engine.err();
}

}  // namespace
}  // namespace pelk::test
