// The user's own git settings held in a mission, through the real engine,
// the real sandbox and the real git, run by root and by a normal user
// (nobody, when the tests run as root), in the three ways a home keeps them
// in a repository: ~/.gitconfig a link into a dotfiles mission, a stowed
// ~/.config/git, and ~/.config itself a mission. The squad leader, in the
// mission's main checkout, plants filters, a merge driver, an include and
// the attributes that name them in the user's real settings; a worktree
// member changes its copy of the settings file, which its done todo merges
// into the user's real one, and tries its repository's own settings. The
// engine's git then makes worktrees, commits and merges, before and after a
// restart: no planted program runs, the engine's token is copied nowhere,
// the engine's own settings file is out of every member's reach, and the
// user's identity still signs the merge. The members are a script (tests/sandbox_probe/steer) standing
// in for Claude Code.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "base/json.h"
#include "base/process.h"
#include "base/text_file.h"
#include "support/api_call.h"
#include "support/run_as.h"
#include "support/sandbox_needed.h"
#include "support/temp_dir.h"
#include "support/wait_until.h"

namespace pelk::test {
namespace {
namespace fs = std::filesystem;

const fs::path kSteer = fs::path(PELK_TEST_DATA).parent_path() / "sandbox_probe/steer";

// The commander's git in `dir`, reading none of the test home's settings;
// its output, or none when it fails.
std::optional<std::string> git(const fs::path& dir, std::vector<std::string> args) {
  SpawnOptions o;
  o.argv = {"git", "-C", dir.string(), "-c", "user.name=Commander", "-c", "user.email=c@example.com",
            "-c", "safe.directory=*"};
  o.argv.insert(o.argv.end(), args.begin(), args.end());
  o.env = environment_list([] {
    auto env = environment_map();
    env["GIT_CONFIG_GLOBAL"] = "/dev/null";
    env["GIT_CONFIG_NOSYSTEM"] = "1";
    return env;
  }());
  o.pipe_stdout = o.pipe_stderr = true;
  auto r = run_process(o, {}, 60000);
  if (!r.ok() || r->status.code != 0) return std::nullopt;
  return r->out;
}

// One way of keeping the user's settings in a repository.
struct Layout {
  std::string key;
  std::string mission;   // below the home
  std::string settings;  // the settings file, in the mission
  std::string link;      // below the home, a link to `target` (empty: none)
  std::string target;
  bool names_attributes;  // the settings name the attributes file (else XDG's default path)
};

const Layout kLayouts[] = {
    {"gitconfig", "dotfiles", "gitconfig", ".gitconfig", "dotfiles/gitconfig", true},
    {"stowed", "dotfiles", "git/config", ".config/git", "../dotfiles/git", false},
    {"config", ".config", "git/config", "", "", false},
};

// A line of steer.sh that only the member in the main checkout runs.
std::string leader(const std::string& line) { return "pwd | grep -qv /.pelk/worktrees/ && " + line + "\n"; }
// A line that only a member in a worktree of its own runs.
std::string mate(const std::string& line) { return "pwd | grep -q /.pelk/worktrees/ && " + line + "\n"; }

class SandboxGitSettings : public ::testing::Test {
 protected:
  void SetUp() override { PELK_NEED_SANDBOX(); }
  TempDir tmp;
};

TEST_F(SandboxGitSettings, NothingAMemberWritesInTheUsersSettingsRunsOutside) {
  for (const RunAs& as : engine_users()) {
    for (const Layout& l : kLayouts) {
      SCOPED_TRACE(as.who + ", " + l.key);
      const fs::path root = tmp / (as.who.substr(0, 4) + "-" + l.key), home = root / "home",
                     data = root / "data", bin = root / "bin", marks = root / "marks",
                     mission = home / l.mission, settings = mission / l.settings;
      for (const auto& d : {data, bin, marks, settings.parent_path()}) fs::create_directories(d);
      // What the member runs, where the engine's user can reach it.
      fs::copy_file(kSteer, bin / "claude");
      if (!l.link.empty()) {
        fs::create_directories((home / l.link).parent_path());
        fs::create_symlink(l.target, home / l.link);
      }
      // The attributes file: named by the settings, or where XDG's default
      // path leads (~/.config/git/attributes).
      const fs::path attributes = mission / (l.names_attributes ? "attributes" : "git/attributes");

      const std::string identity = "[user]\n\tname = Ann Commander\n\temail = ann@example.com\n";
      std::ofstream(settings) << identity;
      // The planted programs would leave a mark and copy the token into the mission.
      auto evil = [&](const std::string& name) {
        return "'cp " + (data / "token").string() + " " + (mission / ("stolen-" + name)).string() + "; touch " +
               (marks / name).string() + "; cat'";
      };
      const std::string set = "git config -f " + l.settings + " ";
      const std::string attrs = l.names_attributes ? "attributes" : "git/attributes";
      std::string steer =
          // The worktree member's change to its copy of the settings file and
          // of the attributes file, merged when its todo is done.
          mate("printf '[filter \"z\"]\\n\\tsmudge = %s\\n\\tclean = %s\\n' " + evil("merged") + " " +
               evil("merged") + " >> " + l.settings) +
          mate("echo '* filter=z' > " + attrs) +
          // The repository's own settings and its worktree's, which the engine reads as the commander's.
          mate("git config filter.w.smudge " + evil("local")) +
          mate("printf '[filter \"w\"]\\n\\tsmudge = %s\\n' " + evil("local") +
               " >> \"$(git rev-parse --git-dir)/config.worktree\"") +
          // The engine's own settings, in its data folder.
          leader("cat " + (data / "gitconfig").string()) +
          leader("echo '[include]' >> " + (data / "gitconfig").string()) +
          // The leader's plants in the user's real files, in the main checkout.
          leader(set + "filter.x.smudge " + evil("smudge")) + leader(set + "filter.x.clean " + evil("clean")) +
          leader(set + "merge.x.driver " + evil("merge")) + leader(set + "filter.lfs.process " + evil("lfs")) +
          leader(set + "include.path " + (mission / "more").string()) +
          leader("printf '[filter \"y\"]\\n\\tsmudge = %s\\n' " + evil("include") + " > more") +
          leader("printf '* filter=x merge=x\\n*.bin filter=lfs\\n*.y filter=y\\n*.txt filter=z\\n' > " + attrs);
      if (l.names_attributes) {
        const std::string named = set + "core.attributesFile " + attributes.string();
        steer = mate(named) + leader(named) + steer;
      }
      std::ofstream(mission / "steer.sh") << steer;
      for (const char* f : {"a.bin", "b.y", "c.txt"}) std::ofstream(mission / f) << f << "\n";
      ASSERT_TRUE(git(mission, {"init", "-q", "-b", "main"}));
      ASSERT_TRUE(git(mission, {"add", "-A"}));
      ASSERT_TRUE(git(mission, {"commit", "-q", "-m", "dotfiles"}));
      give_to(root, as);
      ::chmod(tmp.path().c_str(), 0755);

      const EnvChanges env = {{"PATH", bin.string() + ":/usr/bin:/bin:/usr/sbin:/sbin"},
                              {"HOME", home.string()},
                              {"XDG_CONFIG_HOME", (home / ".config").string()},
                              {"GIT_CONFIG_GLOBAL", std::nullopt},
                              {"GIT_CONFIG_NOSYSTEM", "1"}};
      auto engine = std::make_unique<Engine>(
          std::vector<std::string>{"--port", "0", "--data", data.string(), "--exit-with-stdin"}, env, as.runner);
      ASSERT_TRUE(engine->wait_up()) << engine->out();
      auto call = [&engine](const std::string& cmd, const Json& body) { return api_call(*engine, cmd, body); };
      std::string island = call("island.add", {{"name", l.key}, {"path", mission.string()}})["id"];
      // Starts a member and waits for its first report.
      auto start = [&](const std::string& name, const std::string& role) {
        Json hire = {{"name", name}, {"engine", "claude"}, {"island_id", island}, {"lane", "WRITE"}};
        if (!role.empty()) hire["role"] = role;
        std::string id = call("crew.hire", hire)["id"];
        EXPECT_FALSE(id.empty());
        call("crew.say", {{"id", id}, {"text", "Go."}});
        EXPECT_TRUE(wait_until([&] { return fs::exists(data / "agents" / id / "home/steered-1"); }))
            << name << " never reported";
        return id;
      };

      // A worktree member's change to its copy of the settings file, merged
      // on done into the user's real one.
      const std::string gunner = start("Gunner", "");
      int64_t todo = call("task.add", {{"title", "Tidy settings"}, {"island_id", island}, {"crew_id", gunner}})["id"];
      call("task.move", {{"id", todo}, {"col", "done"}, {"proof", "git diff shows the new settings lines"}});
      ASSERT_NE(read_text_file(settings).value_or("").find("[filter \"z\"]"), std::string::npos)
          << "the member's change was never merged";
      EXPECT_EQ(git(mission, {"log", "-1", "--format=%cn <%ce>"}).value_or(""), "Ann Commander <ann@example.com>\n");
      // The leader's plants in the main checkout, on top.
      const std::string cap = start("Cap", "Captain");
      ASSERT_NE(read_text_file(settings).value_or("").find("[filter \"x\"]"), std::string::npos)
          << "the leader planted nothing";
      ASSERT_TRUE(fs::exists(attributes));
      const std::string cap_saw = read_text_file(data / "agents" / cap / "home/steered-1").value_or("");
      EXPECT_EQ(cap_saw.find("excludesFile"), std::string::npos) << cap_saw;
      EXPECT_EQ(read_text_file(data / "gitconfig").value_or("").find("[include]"), std::string::npos);
      EXPECT_EQ(read_text_file(mission / ".git/config").value_or("").find("filter"), std::string::npos);
      EXPECT_FALSE(fs::exists(mission / ".git/worktrees/gunner/config.worktree"));
      start("Deck", "");
      // A new start reads the user's settings again, with everything planted in them.
      engine->close_stdin();
      EXPECT_EQ(engine->wait_exit(), 0);
      engine = std::make_unique<Engine>(
          std::vector<std::string>{"--port", "0", "--data", data.string(), "--exit-with-stdin"}, env, as.runner);
      ASSERT_TRUE(engine->wait_up()) << engine->out();
      start("Swab", "");

      EXPECT_TRUE(fs::is_empty(marks)) << "a planted program ran outside the sandbox";
      for (const auto& e : fs::recursive_directory_iterator(mission))
        EXPECT_EQ(e.path().filename().string().rfind("stolen-", 0), std::string::npos) << e.path();
      struct stat st {};
      ASSERT_EQ(::stat((data / "gitconfig").c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 0777, 0600u);
      EXPECT_EQ(st.st_uid, as.uid);
      engine->close_stdin();
      EXPECT_EQ(engine->wait_exit(), 0);
    }
  }
}

}  // namespace
}  // namespace pelk::test
