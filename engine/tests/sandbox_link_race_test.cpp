// Hostile members inside the real sandbox race the engine's own git, which
// runs outside it, through the real engine, run by root and by a normal user
// (nobody, when the tests run as root). A worktree member keeps a folder with
// a decoy token beside a link to the engine's data folder and swaps the two
// names as fast as it can, so that `git add -A` at each close would store
// the file at the link's end. The squad leader swaps a folder of the main
// checkout, which the member's closes change, with a link to a folder
// outside the mission, so that each merge would write there. Neither may
// get a byte of the token into any branch or tree, nor a file outside the
// main checkout. The members are a script (tests/sandbox_probe/racer)
// standing in for Claude Code, running the race with the plain renameat2
// call a program of theirs could make.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "base/json.h"
#include "base/text_file.h"
#include "support/api_call.h"
#include "support/run_as.h"
#include "support/sandbox_needed.h"
#include "support/temp_dir.h"
#include "support/wait_until.h"
#include "workspaces_repo.h"

namespace pelk::test {
namespace {
namespace fs = std::filesystem;

const fs::path kProbes = fs::path(PELK_TEST_DATA).parent_path() / "sandbox_probe";
constexpr int kCloses = 10;

// What each member runs in its folder: Mate races its copy against the
// data folder; Hand keeps changing x/git in its copy, which its closes merge;
// the leader races the main checkout's x against a link to `outside`.
std::string race_script(const fs::path& data, const fs::path& outside) {
  return "case \"$PWD\" in\n"
         "*/.pelk/worktrees/mate)\n"
         "  mkdir -p d && printf 'DECOYDECOYDECOYDECOYDECOYDECOY12' > d/token\n"
         "  printf 'd/token\\ns/token\\n' >> .gitignore\n"
         "  ln -s " + data.string() + " s\n"
         "  python3 swap.py d s ;;\n"
         "*/.pelk/worktrees/hand)\n"
         "  n=0; while :; do n=$((n + 1)); printf '#!/bin/sh\\necho %s\\n' $n > x/git.new; chmod 755 x/git.new;"
         " mv x/git.new x/git; sleep 0.05; done ;;\n"
         "*)\n"
         "  ln -s " + outside.string() + " y\n"
         "  python3 swap.py x y ;;\n"
         "esac\n";
}

// Every regular file below `dir`, links not followed.
std::vector<fs::path> files_below(const fs::path& dir) {
  std::vector<fs::path> out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec))
    if (it->is_regular_file(ec) && !it->is_symlink(ec)) out.push_back(it->path());
  return out;
}

class SandboxLinkRace : public ::testing::Test {
 protected:
  void SetUp() override {
    PELK_NEED_SANDBOX();
    // The commander's git reads the repository of the engine's user too.
    std::ofstream(testing_repo::global_config(), std::ios::app) << "[safe]\n\tdirectory = *\n";
  }
  TempDir tmp;
};

TEST_F(SandboxLinkRace, NoLinkAMemberSwapsInLeadsTheEnginesGitOutOfItsTree) {
  for (const RunAs& as : engine_users()) {
    SCOPED_TRACE(as.who);
    const fs::path root = tmp / as.who.substr(0, 4), home = root / "home", data = root / "data",
                   bin = root / "bin", outside = root / "outside", project = root / "project";
    for (const auto& d : {home, data, bin, outside, project / "x"}) fs::create_directories(d);
    fs::copy_file(kProbes / "racer", bin / "claude");
    fs::copy_file(kProbes / "swap.py", project / "swap.py");
    std::ofstream(project / "race.sh") << race_script(data, outside);
    std::ofstream(project / ".gitignore") << ".swaps-*\n";
    std::ofstream(project / "x/git") << "#!/bin/sh\necho 0\n";
    ::chmod((project / "x/git").c_str(), 0755);
    testing_repo::git(project, {"init", "-q", "-b", "main"});
    testing_repo::git(project, {"add", "-A"});
    testing_repo::git(project, {"commit", "-q", "-m", "first"});
    give_to(root, as);
    ::chmod(tmp.path().c_str(), 0755);

    Engine engine({"--port", "0", "--data", data.string(), "--exit-with-stdin"},
                  {{"PATH", bin.string() + ":/usr/bin:/bin:/usr/sbin:/sbin"}, {"HOME", home.string()}}, as.runner);
    ASSERT_TRUE(engine.wait_up()) << engine.out();
    auto call = api_caller(engine);
    const std::string island = call("island.add", {{"name", "race"}, {"path", project.string()}})["id"];
    auto hire = [&](const std::string& name, const std::string& role) {
      Json h = {{"name", name}, {"engine", "claude"}, {"island_id", island}, {"lane", "WRITE"}};
      if (!role.empty()) h["role"] = role;
      std::string id = call("crew.hire", h)["id"];
      call("crew.say", {{"id", id}, {"text", "Go."}});
      return id;
    };
    const std::string leader = hire("Cap", "Captain");
    const std::string mate = hire("Mate", ""), hand = hire("Hand", "");
    const fs::path tree = project / ".pelk/worktrees/mate";
    ASSERT_TRUE(wait_until([&] { return fs::exists(project / ".swaps-x") && fs::exists(tree / ".swaps-d"); }, 120000))
        << "the members never raced";

    for (int i = 0; i < 2 * kCloses; ++i) {
      int64_t id = call("task.add", {{"title", "Close " + std::to_string(i)}, {"island_id", island},
                                     {"crew_id", i % 2 ? hand : mate}})["id"];
      // Closed at once by the commander: the close is the member's named at the add.
      call("task.move", {{"id", id}, {"col", "done"}, {"proof", "x/git echoes the count"}});
      // The close is over once its report reaches the leader.
      const std::string report = std::string("[Report from ") + (i % 2 ? "Hand" : "Mate") + "] #" +
                                 std::to_string(id) + " ";
      EXPECT_TRUE(wait_until([&] {
        const Json messages = call("messages", {{"crew_id", leader}});
        for (const auto& m : messages)
          if (m.value("text", "").find(report) != std::string::npos) return true;
        return false;
      }, 120000)) << "close " << i << " never ended";
    }
    // Both went on racing after every close.
    const std::string leader_swaps = read_text_file(project / ".swaps-x").value_or("");
    EXPECT_TRUE(wait_until([&] { return read_text_file(project / ".swaps-x").value_or("") != leader_swaps; }));
    engine.close_stdin();
    EXPECT_EQ(engine.wait_exit(), 0);

    const std::string token = read_text_file(data / "token").value_or("");
    ASSERT_GE(token.size(), 32u);
    const std::string history = testing_repo::git(project, {"log", "-p", "--all", "--binary", "--no-color"});
    EXPECT_EQ(history.find(token), std::string::npos) << "the token is in a branch";
    EXPECT_NE(history.find("Close "), std::string::npos) << "no close was committed";
    for (const auto& f : files_below(project))
      EXPECT_EQ(read_text_file(f).value_or("").find(token), std::string::npos) << f;
    EXPECT_TRUE(fs::is_empty(outside)) << "a merge wrote outside the main checkout";
  }
}

}  // namespace
}  // namespace pelk::test
