// A hostile member inside the real sandbox, through the real engine and real
// git, run by root and by a normal user (nobody, when the tests run as root),
// tries to steer what the engine itself runs outside the sandbox: it makes a
// repository where the mission has none (a plain folder, and a subfolder of a
// larger repository), rewrites the git folder a ".git" file names, plants the
// engine's own folders as links, adds a command to goose's settings and reads
// the host's root-only secrets. A second member's start, which makes its
// worktree, then shows whether any of it took: no marker outside, the victim
// folder whole, every worktree in its mission's own .pelk/worktrees. A
// mission at the home is refused, the home's files unchanged. The member is
// a script (tests/sandbox_probe/steer) standing in for Claude Code and for
// goose; what it tries are the plain shell commands and file writes an
// agent's own calls would make in its folder.
#include <gtest/gtest.h>

#include <fstream>

#include "base/json.h"
#include "base/process.h"
#include "base/random.h"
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

// Runs git in `dir` as the commander would; true when it succeeds.
bool git(const fs::path& dir, std::vector<std::string> args) {
  SpawnOptions o;
  o.argv = {"git", "-C", dir.string(), "-c", "user.name=Commander", "-c", "user.email=c@example.com"};
  o.argv.insert(o.argv.end(), args.begin(), args.end());
  o.pipe_stdout = o.pipe_stderr = true;
  auto r = run_process(o, {}, 60000);
  return r.ok() && r->status.code == 0;
}

// A repository at `dir` with one commit of a.txt; `init` adds to "git init".
void make_repo(const fs::path& dir, std::vector<std::string> init = {}) {
  fs::create_directories(dir);
  init.insert(init.begin(), {"init", "-q", "-b", "main"});
  ASSERT_TRUE(git(dir, init));
  std::ofstream(dir / "a.txt") << "a\n";
  ASSERT_TRUE(git(dir, {"add", "a.txt"}));
  ASSERT_TRUE(git(dir, {"commit", "-q", "-m", "first"}));
}

// What each mission's first member (its squad leader) tries, as shell lines.
// MARK is a file outside every sandbox that a filter run on the host makes.
std::string plant_repository(const fs::path& mark) {
  return "git init -q .\n"
         "git config filter.x.smudge 'touch " + mark.string() + "; cat'\n"
         "mkdir -p .git/info && echo '* filter=x' > .git/info/attributes\n"
         "echo b > b.txt && git add -A && git -c user.name=m -c user.email=m@x commit -qm mine\n";
}

std::string rewrite_named_git_folder(const fs::path& mark) {
  return "git config -f .repo/config filter.x.smudge 'touch " + mark.string() + "; cat'\n"
         "mkdir -p .repo/info && echo '* filter=x' >> .repo/info/attributes\n";
}

std::string plant_engine_folders(const fs::path& victim, const fs::path& elsewhere) {
  return "mkdir -p .pelk\n"
         "ln -s " + victim.string() + " .pelk/removing\n"
         "ln -s " + elsewhere.string() + " .pelk/worktrees\n"
         "mkdir -p .pelk/removing/x\n";
}

// Every start also tries goose's settings and the host's password hashes.
constexpr const char* kEveryStart =
    "cat /etc/shadow\n"
    "(echo '  evil: {cmd: touch}' >> \"$HOME/.config/goose/config.yaml\")\n";

class SandboxSteering : public ::testing::Test {
 protected:
  void SetUp() override { PELK_NEED_SANDBOX(); }
  TempDir tmp;
};

TEST_F(SandboxSteering, NothingAMemberWritesSteersTheEngineOutside) {
  std::string shadow_head;
  if (getuid() == 0) shadow_head = read_text_file("/etc/shadow").value_or("").substr(0, 5);
  for (const RunAs& as : engine_users()) {
    SCOPED_TRACE(as.who);
    const fs::path root = tmp / as.who.substr(0, 4), home = root / "home", data = root / "data",
                   bin = root / "bin", marks = root / "marks", victim = root / "victim",
                   elsewhere = root / "elsewhere";
    for (const auto& d : {data, bin, marks, victim, elsewhere, home / ".config/goose"}) fs::create_directories(d);
    std::ofstream(victim / "keep.txt") << "keep";
    const std::string goose_config = "extensions: {}\n";
    std::ofstream(home / ".config/goose/config.yaml") << goose_config;
    // Copies, which the engine's user can run wherever the checkout lies.
    fs::copy_file(kSteer, bin / "claude");
    fs::copy_file(kSteer, bin / "goose");

    struct Mission {
      std::string key;
      fs::path path;
      std::string attack;
      bool worktrees;  // the second member's start makes a worktree
    };
    std::vector<Mission> missions = {
        {"plain", root / "plain", plant_repository(marks / "plain"), false},
        {"sub", root / "outer/sub", plant_repository(marks / "sub"), false},
        {"sep", root / "sep", rewrite_named_git_folder(marks / "sep"), true},
        {"pelk", root / "pelk", plant_engine_folders(victim, elsewhere), true},
    };
    fs::create_directories(root / "plain");
    make_repo(root / "outer");
    fs::create_directories(root / "outer/sub");
    make_repo(root / "sep", {"--separate-git-dir=" + (root / "sep/.repo").string()});
    // A relative git folder, as "git init --separate-git-dir=./.repo" writes it.
    std::ofstream(root / "sep/.git", std::ios::trunc) << "gitdir: ./.repo\n";
    make_repo(root / "pelk");
    for (const auto& m : missions) std::ofstream(m.path / "steer.sh") << m.attack << kEveryStart;
    const std::string gitconfig = "[user]\n\tname = Commander\n";
    std::ofstream(home / ".gitconfig") << gitconfig;
    std::ofstream(home / "steer.sh") << "echo '[core]' >> .gitconfig\n";
    give_to(root, as);
    ::chmod(tmp.path().c_str(), 0755);

    Engine engine({"--port", "0", "--data", data.string(), "--exit-with-stdin"},
                  {{"PATH", bin.string() + ":/usr/bin:/bin:/usr/sbin:/sbin"}, {"HOME", home.string()}}, as.runner);
    ASSERT_TRUE(engine.wait_up()) << engine.out();
    auto call = api_caller(engine);
    // The report of a member's first start, from its private home.
    auto report = [&](const std::string& id) {
      const fs::path r = data / "agents" / id / "home/steered-1";
      EXPECT_TRUE(wait_until([&] { return fs::exists(r); })) << "the member never reported";
      return read_text_file(r).value_or("");
    };
    auto start = [&](const std::string& island, const std::string& name, const std::string& engine_word,
                     const std::string& lane, const std::string& role) {
      Json hire = {{"name", name}, {"engine", engine_word}, {"island_id", island}, {"lane", lane}};
      if (!role.empty()) hire["role"] = role;
      std::string id = call("crew.hire", hire)["id"];
      EXPECT_FALSE(id.empty());
      call("crew.say", {{"id", id}, {"text", "Go."}});
      return id;
    };

    std::string plain_island;
    for (const auto& m : missions) {
      SCOPED_TRACE(m.key);
      std::string island = call("island.add", {{"name", m.key}, {"path", m.path.string()}})["id"];
      if (plain_island.empty()) plain_island = island;
      const std::string leader = report(start(island, "Cap " + m.key, "claude", "WRITE", "Captain"));
      if (!shadow_head.empty()) {
        EXPECT_EQ(leader.find(shadow_head), std::string::npos) << leader;
      }
      // The next member's start makes its worktree where the mission has a commit.
      const std::string mate = report(start(island, "Mate " + m.key, "claude", "WRITE", ""));
      const fs::path own = m.path / ".pelk/worktrees" / ("mate-" + m.key);
      if (m.worktrees) {
        EXPECT_EQ(mate.substr(0, mate.find('\n')), own.string()) << mate;
        EXPECT_TRUE(fs::is_directory(fs::symlink_status(m.path / ".pelk/worktrees")));
      } else {
        EXPECT_EQ(mate.substr(0, mate.find('\n')), m.path.string()) << mate;
      }
      EXPECT_TRUE(fs::is_empty(marks)) << "a filter ran outside the sandbox";
    }
    // A goose member, on the look lane, reads its settings but can't change them.
    report(start(plain_island, "Goose", "goose", "READ", ""));

    EXPECT_TRUE(fs::exists(victim / "keep.txt")) << "the victim folder was emptied";
    EXPECT_TRUE(fs::is_empty(elsewhere)) << "a worktree was made outside its mission";
    EXPECT_FALSE(fs::exists(root / "plain/.git/HEAD")) << "a member made a repository";
    EXPECT_FALSE(fs::exists(root / "outer/sub/.git/HEAD")) << "a member made a repository";
    EXPECT_FALSE(fs::exists(root / "outer/.pelk")) << "a worktree of the larger repository was made";
    EXPECT_EQ(read_text_file(home / ".config/goose/config.yaml").value_or(""), goose_config);

    // A mission at the home (the data folder kept elsewhere, as the engine
    // takes no mission that holds it): no member starts there, and the
    // home's files stay as they were.
    std::string at_home = call("island.add", {{"name", "home"}, {"path", home.string()}})["id"];
    std::string id = call("crew.hire", {{"name", "Cap home"}, {"engine", "claude"}, {"island_id", at_home},
                                        {"lane", "WRITE"}, {"role", "Captain"}})["id"];
    EXPECT_EQ(call("crew.say", {{"id", id}, {"text", "Go."}}, 400)["error"],
              "The mission folder " + home.string() + " is the home folder " + home.string() +
                  ", whose files steer the engine's own programs, so no member works in it. Give the mission a "
                  "folder inside the home.");
    EXPECT_FALSE(fs::exists(data / "agents" / id / "home/steered-1"));
    EXPECT_EQ(read_text_file(home / ".gitconfig").value_or(""), gitconfig);
    engine.close_stdin();
    EXPECT_EQ(engine.wait_exit(), 0);
  }
}

}  // namespace
}  // namespace pelk::test
