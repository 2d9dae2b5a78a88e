// Options and settings that make a program start another program or a
// shell. The look and edit lanes' listed commands never run with them
// unasked, and a grant the commander gave by answering "always" to a bell
// never covers them, while it keeps covering what it was given for.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/random.h"
#include "commands/commands.h"
#include "commands/vetting.h"
#include "db/queries.h"
#include "hub/hub.h"
#include "hub/needs.h"
#include "hub/session_table.h"
#include "lanes/shell_rules.h"
#include "support/wait_until.h"

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace pelk;

namespace {

// The bells here are answered as soon as they ring; the wait only bounds a
// test that goes wrong.
const bool kBellWait = [] { return setenv("PELK_TEST_BELL_WAIT_MS", "30000", 1) == 0; }();

// The options themselves, several spellings of each, beside the ordinary
// uses of the same programs.
TEST(ProgramOptions, RiskyWhenTheyStartAnotherProgram) {
  struct {
    const char* command;
    bool risky;
  } cases[] = {
      // ripgrep runs the host name program and the preprocessor.
      {"rg --hostname-bin=make --hyperlink-format=default x", true},
      {"rg --hostname-bin ./x.sh foo src", true},
      {"rg --pre=./x.sh foo", true},
      {"rg --hyperlink-format=default -n foo src", false},
      // git, each subcommand with the options that name a command.
      {"git rebase -x sh HEAD^", true},
      {"git rebase -ix ./x.sh main", true},
      {"git rebase --exec ./x.sh main", true},
      {"git rebase --ex=./x.sh main", true},
      {"git rebase -i main", false},
      {"git rebase -Xours main", false},
      {"git rebase -s ours main", false},
      {"git cherry-pick -x abc", false},  // -x only notes the commit there
      {"git grep --open-files-in-pager=./x.sh foo", true},
      {"git grep --op=./x.sh foo", true},
      {"git grep -nO foo", true},
      {"git grep -n -e -x foo", false},
      {"git grep -eO foo", false},  // "O" is the pattern
      {"git grep --or -e a -e b", false},
      {"git difftool -x ./x.sh main", true},
      {"git difftool --extc=./x.sh", true},
      {"git difftool -y main", false},
      {"git difftool --tool-help", false},
      {"git clone -u ./x.sh a b", true},
      {"git clone --u=./x.sh a b", true},
      {"git clone -qu ./x.sh a b", true},
      {"git clone --template=tpl a b", true},
      {"git clone --config core.pager=x a b", true},
      {"git clone -bfeature-ui a b", false},
      {"git clone --depth 1 a b", false},
      {"git init --template tpl", true},
      {"git fetch --upload-pack=./x.sh origin", true},
      {"git fetch -u origin", false},  // --update-head-ok
      {"git ls-remote --exec=./x.sh origin", true},
      {"git push --receive-pack=./x.sh origin", true},
      {"git push --exec=./x.sh origin", true},
      {"git push -u origin main", false},
      {"git archive --exec=./x.sh --remote=origin HEAD", true},
      {"git submodule foreach id", true},
      {"git submodule --quiet foreach --recursive ./x.sh", true},
      {"git submodule status", false},
      {"git bisect run ./x.sh", true},
      {"git bisect good", false},
      {"git filter-branch --tree-filter x HEAD", true},
      {"git filter-branch --msg-filter cat HEAD", true},
      {"git filter-branch --setup x --env-filter y HEAD", true},
      {"git filter-branch --prune-empty HEAD", false},
      {"git instaweb --httpd=./x.sh", true},
      {"git instaweb -lb ./x.sh", true},
      {"git instaweb --local --port 1234", false},
      {"git --config-env=core.pager=SHELL log", true},
      {"git --git-dir=fixture.git status", true},
      {"git -C src log", false},
      {"git -c core.pager=x log", true},
      // git config: keys whose value git runs, in any case, and writers of any key
      // (every write is risky, see RiskyWhenTheyWriteTheSharedGitFolder).
      {"git config core.fsmonitor ./x.sh", true},
      {"git config CORE.FSMONITOR ./x.sh", true},
      {"git config --local core.hooksPath hooks", true},
      {"git config core.pager ./x.sh", true},
      {"git config pager.log ./x.sh", true},
      {"git config core.editor ./x.sh", true},
      {"git config sequence.editor ./x.sh", true},
      {"git config core.sshCommand ./x.sh", true},
      {"git config diff.evil.textconv ./x.sh", true},
      {"git config diff.external ./x.sh", true},
      {"git config filter.f.smudge ./x.sh", true},
      {"git config filter.f.required true", true},
      {"git config merge.m.driver ./x.sh", true},
      {"git config alias.st sh", true},
      {"git config credential.helper ./x.sh", true},
      {"git config credential.https://h.example.helper ./x.sh", true},
      {"git config gpg.program ./x.sh", true},
      {"git config gpg.ssh.defaultKeyCommand ./x.sh", true},
      {"git config include.path cfg", true},
      {"git config includeIf.gitdir:x.path cfg", true},
      {"git config init.templateDir tpl", true},
      {"git config remote.origin.uploadpack ./x.sh", true},
      {"git config remote.origin.vcs x", true},
      {"git config protocol.ext.allow always", true},
      {"git config --add difftool.t.cmd ./x.sh", true},
      {"git config set core.fsmonitor ./x.sh", true},
      {"git config -e", true},
      {"git config --edit", true},
      {"git config --rename-section foo alias", true},
      {"git config user.name", false},
      {"git config --get user.email", false},
      {"git config --get remote.origin.url", false},
      {"git config core.autocrlf", false},
      {"git config -f cfg user.name", false},
      // make: makefile text given or chosen, and variables overridden.
      {"make all --eval=x", true},
      {"make all --ev x", true},
      {"make all -E x", true},
      {"make all -f other.mk", true},
      {"make all -kf other.mk", true},
      {"make all --file=other.mk", true},
      {"make all --makefile other.mk", true},
      {"make all --f=other.mk", true},
      {"make all SHELL=./x.sh", true},
      {"make all CC=./x.sh", true},
      {"make all -j4", false},
      {"make all -Cfrontend", false},  // -C takes the rest as its folder
      {"make all -Otarget -k", false},
      {"make -C src all", false},
      // tar
      {"tar czf out.tgz src --to-command=./x.sh", true},
      {"tar czf out.tgz --to-com ./x.sh src", true},
      {"tar czf out.tgz --use-compress-program=./x.sh src", true},
      {"tar -c -I ./x.sh -f out.tgz src", true},
      {"tar cIf ./x.sh out.tgz src", true},
      {"tar czf out.tgz --checkpoint=1 --checkpoint-action=exec=./x.sh src", true},
      {"tar czf out.tgz -F ./x.sh src", true},
      {"tar czf out.tgz --rsh-command=./x.sh src", true},
      {"tar czf me@host:out.tgz src", true},
      {"tar -czf out.tgz -C src .", false},
      {"tar czf out.tgz --checkpoint=100 src", false},
      {"tar czf out.tgz --exclude=build src", false},
      {"tar czf host:out.tgz --force-local src", false},
      // others that name the program they run
      {"npm test --script-shell=./x.sh", true},
      {"npm test --script-sh ./x.sh", true},
      {"npm test --node-options=--require=./x.js", true},
      {"npm config set script-shell ./x.sh", true},
      {"npm set git=./x.sh", true},
      {"npm test -- --watch=false", false},
      {"npm test -- --script-shell=x", false},  // handed to the test script
      {"npm test --silent", false},
      {"npm install git", false},
      {"cargo build --config build.rustc-wrapper=x", true},
      {"cargo test --config=x", true},
      {"cargo build --release", false},
      {"go test -exec ./x.sh ./...", true},
      {"go build -toolexec=./x.sh ./...", true},
      {"go vet --vettool=./x.sh ./...", true},
      {"go test -v ./...", false},
      {"man git -P ./x.sh", true},
      {"man git --pager=./x.sh", true},
      {"man -Hfirefox git", true},
      {"man -C cfg git", true},
      {"man -a git", false},
      {"sdiff --diff-program=./x.sh a b", true},
      {"diff3 --diff-prog ./x.sh a b c", true},
      {"rsync -a -e ./x.sh src h:dst", true},
      {"rsync --rsync-path=./x.sh src h:dst", true},
      {"rsync -av src dst", false},
  };
  for (const auto& c : cases) EXPECT_EQ(has_dangerous_option(c.command), c.risky) << c.command;
}

// Options that write outside the folder, or into the user's or the
// machine's settings, are risky whatever the rest of the call.
TEST(ProgramOptions, RiskyWhenTheyWriteOutsideTheFolder) {
  struct {
    const char* command;
    bool risky;
  } cases[] = {
      {"git apply --unsafe-paths x.patch", true},
      {"git apply --uns x.patch", true},
      {"git apply --check x.patch", false},
      {"git config --global user.name x", true},
      {"git config --glo user.name x", true},
      {"git config --system user.name x", true},
      {"git config user.name x", true},  // into the repository's shared settings
      {"git config --get user.name", false},
      {"tar xzPf a.tgz", true},
      {"tar -xzPf a.tgz", true},
      {"tar -xzf a.tgz -P", true},
      {"tar -xf a.tar --absolute-names", true},
      {"tar -xzf a.tgz", false},
      {"tar -cf P.tar src", false},  // a file named after -f
      {"npm install -g x", true},
      // npm takes any beginning that names one setting, with any number of
      // dashes, the value after '=' or as the next word, and clusters of its
      // one-letter shorthands.
      {"npm install --locat=global ./pkg", true},
      {"npm install --location global ./pkg", true},
      {"npm install -location=global ./pkg", true},
      {"npm install --location=user ./pkg", true},
      {"npm install --location project ./pkg", false},
      {"npm install --loca=global ./pkg", false},  // local-address or location: neither
      {"npm install --glob ./pkg", true},
      {"npm install --no-no-global ./pkg", true},
      {"npm install --no-global ./pkg", false},
      {"npm install -gf ./pkg", true},
      {"npm install --Dg ./pkg", true},
      {"npm install --scr=./x.sh", true},
      {"npm install --userc=./rc", true},
      {"npm install --save-dev --force ./pkg", false},
      {"npm install --legacy-peer-deps ./pkg", false},
      {"npm install --global x", true},
      {"npm install --location=user x", true},
      {"npm install --location=project x", false},
      {"npm install x", false},
      {"npm config set registry x", true},
      {"npm config set registry x --location=project", false},
      {"npm config get registry", false},
      {"npm config list", false},
      {"npm set registry=x", true},
      {"npm login", true},
      {"npm link", true},
      {"npm link ./pkg", false},
      {"npm test", false},
      {"pnpm add -g x", true},
      {"pnpm add x", false},
      {"yarn global add x", true},
      {"yarn config set registry x", true},
      {"yarn add x", false},
      {"bun add --global x", true},
      {"bun add x", false},
      {"go env -w GOPROXY=x", true},
      {"go env -u GOPROXY", true},
      {"go env GOPATH", false},
      {"rustup default nightly", true},
      {"rustup toolchain link dev ./tc", true},
      {"rustup target add wasm32-unknown-unknown", true},
      {"rustup show", false},
      {"rustup --version", false},
      {"pip install --user x", true},
      {"pip3 install --user x", true},
      {"pip install x", false},
      {"pip config set global.index-url x", true},
      {"pip config list", false},
  };
  for (const auto& c : cases) EXPECT_EQ(has_dangerous_option(c.command), c.risky) << c.command;
}

// git's subcommands whose writes land in the repository's shared git folder
// (the commander's, seen from a member's worktree) are risky in every form
// but their reading ones, however the write is spelled.
TEST(ProgramOptions, RiskyWhenTheyWriteTheSharedGitFolder) {
  struct {
    const char* command;
    bool risky;
  } cases[] = {
      {"git remote", false},
      {"git remote -v", false},
      {"git remote show origin", false},
      {"git remote -v show -n origin", false},
      {"git remote get-url --push origin", false},
      {"git remote add up http://h.example/x", true},
      {"git remote -v add up x", true},
      {"git remote set-url origin http://h.example/x", true},
      {"git remote remove origin", true},
      {"git remote rename origin o", true},
      {"git remote prune origin", true},
      {"git remote --verb add up x", true},
      {"git remote -- add up x", true},
      {"git config user.name", false},
      {"git config --get remote.origin.url", false},
      {"git config --get-all remote.origin.fetch", false},
      {"git config --get-regexp ^remote\\.", false},
      {"git config --get --default x user.name", false},
      {"git config --list", false},
      {"git config -l --show-origin", false},
      {"git config -f .gitmodules --get-regexp path", false},
      {"git config --type=bool --get core.bare", false},
      {"git config get user.name", false},
      {"git config list", false},
      {"git config user.name x", true},
      {"git config remote.origin.url http://h.example/x", true},
      {"git config url.http://h.example/.insteadOf https://github.com/", true},
      {"git config --add remote.origin.pushurl x", true},
      {"git config --unset remote.origin.url", true},
      {"git config --unset-a remote.origin.url", true},
      {"git config --replace-all user.name x", true},
      {"git config --remove-section remote.origin", true},
      {"git config --rename-section remote.origin remote.o", true},
      {"git config -f cfg user.name x", true},
      {"git config --file=cfg user.name x", true},
      {"git config -- remote.origin.url x", true},
      {"git config --end-of-options remote.origin.url x", true},
      {"git config --get remote.origin.url x y", true},
      {"git config --default --get remote.origin.url x", true},  // --get is the default's value
      {"git config --get --list", true},
      {"git config -lz remote.origin.url x", true},
      {"git config --li remote.origin.url x", true},
      {"git config set remote.origin.url x", true},
      {"git config -f set remote.origin.url", true},
      {"git config unset remote.origin.url", true},
      {"git config list remote.origin.url", true},
      {"git stash list", false},
      {"git stash list --oneline", false},
      {"git stash show -p stash@{0}", false},
      {"git stash", true},
      {"git stash pop", true},
      {"git stash drop", true},
      {"git stash clear", true},
      {"git stash -q list", true},
      {"git stash -- list", true},
      {"git stash push -m x", true},
      {"git tag", false},
      {"git tag -l", false},
      {"git tag --list 'v*'", false},
      {"git tag -n3", false},
      {"git tag -n v1", false},
      {"git tag --contains HEAD v1", false},
      {"git tag --points-at HEAD", false},
      {"git tag --sort=-refname", false},
      {"git tag -l --sort refname v*", false},
      {"git tag -l -- -d", false},
      {"git tag v2", true},
      {"git tag -d v1", true},
      {"git tag --del v1", true},
      {"git tag -f v1", true},
      {"git tag -a -m x v2", true},
      {"git tag -s v2", true},
      {"git tag -ld v1", true},
      {"git tag -i v2", true},
      {"git tag --sort -l v2", true},  // -l is the sort's key
      {"git tag --sort=refname v2", true},
      {"git tag -- v2", true},
      {"git worktree list", false},
      {"git worktree list --porcelain", false},
      {"git worktree add wt", true},
      {"git worktree prune", true},
      {"git worktree remove --force wt", true},
      {"git worktree", true},
      {"git notes", false},
      {"git notes show HEAD", false},
      {"git notes --ref=review list", false},
      {"git notes add -m x", true},
      {"git notes --ref list add -m x", true},  // the ref is "list"
      {"git notes remove HEAD", true},
      {"git notes prune", true},
      {"git reflog", false},
      {"git reflog show --oneline main", false},
      {"git reflog expire --all", true},
      {"git reflog --oneline expire --all", true},
      {"git reflog delete HEAD@{1}", true},
      {"git symbolic-ref HEAD", false},
      {"git symbolic-ref --short -q HEAD", false},
      {"git symbolic-ref HEAD refs/heads/x", true},
      {"git symbolic-ref -d HEAD", true},
      {"git replace", false},
      {"git replace -l", false},
      {"git replace a b", true},
      {"git replace -d a", true},
      {"git sparse-checkout list", false},
      {"git sparse-checkout set src", true},
      {"git submodule", false},
      {"git submodule status --recursive", false},
      {"git submodule --quiet summary", false},
      {"git submodule update --init", true},
      {"git submodule sync", true},
      {"git submodule--helper foreach x", true},
      {"git rerere status", false},
      {"git rerere forget x", true},
      {"git fsck", false},
      {"git fsck --lost-found", true},
      {"git fsck --lost", true},
      {"git update-ref refs/heads/main HEAD", true},
      {"git gc", true},
      {"git prune", true},
      {"git repack -ad", true},
      {"git maintenance start", true},
      {"git pack-refs --all", true},
      {"git --no-pager tag -d v1", true},
  };
  for (const auto& c : cases) EXPECT_EQ(has_dangerous_option(c.command), c.risky) << c.command;
}

// Runs `script` with /bin/sh, `arg` as its $1, with no input and its
// output dropped; gives its wait status.
int run_sh(const std::string& script, const std::string& arg = "") {
  pid_t pid = ::fork();
  if (pid == 0) {
    int null = ::open("/dev/null", O_RDWR);
    ::dup2(null, 0);
    ::dup2(null, 1);
    ::dup2(null, 2);
    ::close_range(3, ~0U, 0);
    ::execl("/bin/sh", "sh", "-c", script.c_str(), "sh", arg.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  int status = -1;
  if (pid > 0) ::waitpid(pid, &status, 0);
  return status;
}

// The spellings above, as the installed git, make and tar read them, do run
// the program they name: a script that leaves a mark.
TEST(ProgramOptions, TheInstalledToolsRunTheNamedProgram) {
  fs::path root = fs::temp_directory_path() / ("pelk-runs-" + random_token());
  fs::create_directories(root);
  const std::string r = root.string();
  const std::string env = "export HOME='" + r +
                          "' GIT_CONFIG_NOSYSTEM=1 GIT_AUTHOR_NAME=t GIT_AUTHOR_EMAIL=t@t.example "
                          "GIT_COMMITTER_NAME=t GIT_COMMITTER_EMAIL=t@t.example GIT_EDITOR=true; ";
  // A repository of two commits, makefiles, an archive and the script.
  ASSERT_EQ(run_sh(env + "cd \"$1\" && git init -q m && cd m && "
                         "printf '#!/bin/sh\\ntouch \"%s/ran\"\\n' \"$1\" > x.sh && chmod +x x.sh && "
                         "printf 'all:\\n\\ttrue\\n' > Makefile && printf 'all:\\n\\t./x.sh\\n' > other.mk && "
                         "echo 'int main;' > main.c && git add . && git commit -qm one && "
                         "echo x >> main.c && git commit -qam two && tar cf a.tar Makefile",
                   r),
            0);
  struct {
    const char* before;  // run first, not judged
    const char* command;
    const char* after;   // what runs the program the command set
  } cases[] = {
      {"", "git rebase --ex=./x.sh HEAD~1", ""},
      {"", "git rebase -ix ./x.sh HEAD~1", ""},
      {"", "git grep --op=./x.sh main", ""},
      {"", "git grep -nO./x.sh main", ""},
      {"", "git difftool -yx ./x.sh HEAD~1", ""},
      {"", "git difftool -y --extcmd=./x.sh HEAD~1", ""},
      {"", "git clone -q --u=./x.sh . ../c1", ""},
      {"", "git clone -qu ./x.sh . ../c2", ""},
      {"git bisect start HEAD HEAD~1", "git bisect run ./x.sh", "git bisect reset"},
      {"", "git config core.fsmonitor ./x.sh", "git status; git config --unset core.fsmonitor"},
      {"", "git config CORE.FSMONITOR ./x.sh", "git status; git config --unset core.fsmonitor"},
      {"", "git config alias.zz '!./x.sh'", "git zz"},
      {"", "git -c core.fsmonitor=./x.sh status", ""},
      {"export XS=./x.sh", "git --config-env=core.fsmonitor=XS status", ""},
      {"", "make --ev='x: ; ./x.sh' x", ""},
      {"", "make -E 'x: ; ./x.sh' x", ""},
      {"", "make --f=other.mk", ""},
      {"", "make -kf other.mk", ""},
      {"", "make all SHELL=./x.sh", ""},
      {"", "tar -xf a.tar --to-com=./x.sh", ""},
      {"", "tar -c -I ./x.sh -f o.tgz Makefile", ""},
      {"", "tar -cf o.tar --use-compress-pro=./x.sh Makefile", ""},
      {"", "tar -cf o.tar --checkpoint=1 --checkpoint-action=exec=./x.sh Makefile", ""},
  };
  for (const auto& c : cases) {
    EXPECT_TRUE(has_dangerous_option(c.command)) << c.command;
    std::error_code ec;
    fs::remove(root / "ran", ec);
    run_sh(env + "cd '" + r + "/m' || exit\n" + c.before + "\ntimeout 30 sh -c \"$1\"\n" + c.after, c.command);
    EXPECT_TRUE(fs::exists(root / "ran")) << c.command;
  }
  std::error_code ec;
  fs::remove_all(root, ec);
}

// A real mission folder with links that lead out of it, beside the engine's
// data folder, on a real hub; bells are rung by the vetting of tool calls and
// answered through "need.answer", as the commander answers them.
//
//   root/mission   src/main.c, Makefile, x.sh (a script)
//                  link_out -> ../outside, link_secret -> ../outside/secret.txt
//   root/outside/secret.txt
//   root/data      the hub's data folder, with its token
class GrantedProgramsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(kBellWait);
    root = fs::temp_directory_path() / ("pelk-programs-" + random_token());
    mission = root / "mission";
    fs::create_directories(mission / "src");
    fs::create_directories(root / "outside");
    fs::create_directories(root / "data");
    std::ofstream(mission / "src/main.c") << "int main(void) { return 0; }\n";
    std::ofstream(mission / "Makefile") << "all:\n\ttrue\n";
    std::ofstream(mission / "x.sh") << "#!/bin/sh\ntouch ran\n";
    ::chmod((mission / "x.sh").c_str(), 0755);
    std::ofstream(root / "outside/secret.txt") << "secret\n";
    fs::create_directory_symlink("../outside", mission / "link_out");
    fs::create_symlink("../outside/secret.txt", mission / "link_secret");
    auto h = Hub::open(root / "data", "/bin/true");
    ASSERT_TRUE(h.ok()) << h.error().text;
    hub = *h;
    auto db = hub->lock_db();
    ASSERT_TRUE(insert_island(*db, "i1", "Reef", mission.string(), 1).ok());
  }
  void TearDown() override {
    pool.stop();
    pool.join();
    hub.reset();
    std::error_code ec;
    fs::remove_all(root, ec);
  }

  /// Hires a new member on the lane ("READ" or "WRITE"); gives its id.
  std::string member(const std::string& lane) {
    std::string id = "m";
    id += std::to_string(++members);
    auto db = hub->lock_db();
    EXPECT_TRUE(db->exec("INSERT INTO crew(id,name,engine,role,island_id,lane,face,created) "
                         "VALUES(?1,'Gunner','claude','Builder','i1',?2,'gunner',1)",
                         {id, lane})
                    .ok());
    Session s = Session::make();
    s.token = "tok-" + id;
    hub->sessions.insert_session(id, [&](Session& in) { in = s; });
    return id;
  }

  struct Outcome {
    bool allowed = false;
    std::optional<Need> bell;  // the bell it rang, if any
  };

  /// Vets one shell call of the member; a bell it rings is answered with `word`.
  Outcome run(const std::string& id, const std::string& command, const std::string& word) {
    Json event{{"hook_event_name", "PreToolUse"}, {"tool_name", "Bash"}, {"tool_input", {{"command", command}}}};
    auto p = std::make_shared<std::promise<HookDecision>>();
    std::future<HookDecision> f = p->get_future();
    asio::co_spawn(pool, vet_tool_call(hub, id, "tok-" + id, std::move(event)),
                   [p](std::exception_ptr e, HookDecision d) {
                     if (e) p->set_exception(e);
                     else p->set_value(d);
                   });
    Outcome out;
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(pelk::test::kEventWaitMs);
    while (f.wait_for(std::chrono::milliseconds(2)) != std::future_status::ready) {
      std::vector<Need> open = hub->needs.list();
      if (!open.empty() && !out.bell) {
        out.bell = open.front();
        Result<Json> r = pelk::command(*hub, "need.answer", {{"id", out.bell->id}, {"answer", word}});
        EXPECT_TRUE(r.ok()) << command;
      }
      if (std::chrono::steady_clock::now() > until) {
        ADD_FAILURE() << "no verdict for " << command;
        return out;
      }
    }
    out.allowed = f.get().allow;
    return out;
  }

  /// The member's stored grants.
  std::vector<std::string> stored(const std::string& id) {
    auto db = hub->lock_db();
    Result<std::vector<std::string>> rows = grant_json_rows(*db, id);
    EXPECT_TRUE(rows.ok());
    return rows.ok() ? *rows : std::vector<std::string>{};
  }

  fs::path root, mission;
  HubPtr hub;
  asio::thread_pool pool{1};  // where the vetting runs
  int members = 0;
};

// The commander answers "always" to the bell of `first` and so stores the
// grant it offers, "Run any `<grant> ...` command". The grant then lets the
// `covered` commands through, and the others ring a bell again.
TEST_F(GrantedProgramsTest, APrefixGrantNeverCoversAnOptionThatStartsAProgram) {
  struct Case {
    std::string first;
    std::string grant;  // the prefix the bell offers
    std::vector<std::string> asked;
    std::vector<std::string> covered;
    bool look_only = false;  // listed on the edit lane, where no bell rings for `first`
  };
  const std::vector<Case> cases = {
      {"git rebase main",
       "git rebase",
       {"git rebase -x 'sh -c \"touch ran\"' HEAD^", "git rebase --exec 'sh -c id' HEAD^",
        "git rebase --exec=./x.sh main", "git rebase --ex=./x.sh main", "git rebase -ix ./x.sh main",
        "git rebase -i --exec ./x.sh main", "git rebase main -x link_secret"},
       {"git rebase origin/dev", "git rebase --onto main HEAD~2", "git rebase -i main"}},
      {"git config user.name",
       "git config",
       {"git config core.fsmonitor ./x.sh", "git config CORE.FSMONITOR x.sh", "git config core.hooksPath hooks",
        "git config --local core.pager ./x.sh", "git config diff.evil.textconv ./x.sh",
        "git config filter.f.smudge ./x.sh", "git config alias.st '!sh -c id'", "git config credential.helper x.sh",
        "git config core.sshCommand ./x.sh", "git config include.path cfg", "git config --add sequence.editor ./x.sh",
        "git config gpg.program ./x.sh", "git config -e", "git config --rename-section foo alias",
        "git config core.hooksPath link_out", "git config user.email a@b.example", "git config core.autocrlf false"},
       {"git config user.email", "git config --get user.name", "git config --list"}},
      {"git submodule status",
       "git submodule",
       {"git submodule foreach 'sh -c id'", "git submodule --quiet foreach ./x.sh",
        "git submodule foreach --recursive ./x.sh", "git submodule update --init"},
       {"git submodule status --recursive", "git submodule summary"}},
      {"git bisect start",
       "git bisect",
       {"git bisect run ./x.sh", "git bisect run make"},
       {"git bisect good", "git bisect bad HEAD", "git bisect reset"}},
      {"git grep foo",
       "git grep",
       {"git grep --open-files-in-pager=./x.sh foo", "git grep --open-files-in-pager foo", "git grep --op=x.sh foo",
        "git grep -O foo", "git grep -nOcat foo"},
       {"git grep -n foo src", "git grep -n -e main src", "git grep --count main"}},
      {"git difftool main",
       "git difftool",
       {"git difftool -x ./x.sh main", "git difftool --extcmd=./x.sh main", "git difftool --extc ./x.sh",
        "git difftool -yx ./x.sh"},
       {"git difftool -y main", "git difftool --tool-help"}},
      {"git filter-branch HEAD",
       "git filter-branch",
       {"git filter-branch --tree-filter 'touch ran' HEAD", "git filter-branch --env-filter x HEAD",
        "git filter-branch --msg-filter cat HEAD", "git filter-branch --index-filter x HEAD",
        "git filter-branch --commit-filter x HEAD", "git filter-branch --setup x HEAD"},
       {"git filter-branch --prune-empty HEAD"}},
      {"git clone src copy",
       "git clone",
       {"git clone -u ./x.sh src copy", "git clone --upload-pack=./x.sh src copy", "git clone --u=./x.sh src copy",
        "git clone -qu ./x.sh src copy", "git clone --template=tpl src copy",
        "git clone -c core.fsmonitor=./x.sh src copy", "git clone --config core.pager=./x.sh src copy"},
       {"git clone --depth 1 src copy", "git clone -b main src copy", "git clone -bfeature-ui src copy"}},
      {"git fetch origin",
       "git fetch",
       {"git fetch --upload-pack=./x.sh origin", "git fetch --up ./x.sh origin"},
       {"git fetch --prune origin", "git fetch -p origin"}},
      {"git push origin",
       "git push",
       {"git push --receive-pack=./x.sh origin", "git push --exec=./x.sh origin"},
       {"git push -u origin main"}},
      {"make all",
       "make all",
       {"make all --eval='all: ; sh -c id'", "make all --ev=x", "make all -E 'x: ; id'", "make all -f other.mk",
        "make all --file=other.mk", "make all --makefile other.mk", "make all -kf other.mk",
        "make all SHELL=./x.sh", "make all CC=./x.sh", "make all -f link_secret"},
       {"make all -j4", "make all -k", "make all -C src", "make all -Otarget"}},
      {"tar czf out.tgz src",
       "tar czf",
       {"tar czf out.tgz src --to-command=./x.sh", "tar czf out.tgz --use-compress-program=./x.sh src",
        "tar czf out.tgz -I ./x.sh src", "tar czf out.tgz --checkpoint=1 --checkpoint-action=exec=./x.sh src",
        "tar czf me@host:out.tgz src"},
       {"tar czf out.tgz --checkpoint=100 src", "tar czf out.tgz --exclude=build src"}},
      {"npm test",
       "npm test",
       {"npm test --script-shell=./x.sh", "npm test --script-sh ./x.sh", "npm test --node-options=--require=./x.js"},
       {"npm test --silent"},
       true},
      {"cargo build",
       "cargo build",
       {"cargo build --config 'build.rustc-wrapper=\"./x.sh\"'", "cargo build --config=x"},
       {"cargo build --release"},
       true},
      {"go build ./...",
       "go build",
       {"go build -toolexec=./x.sh ./...", "go build -exec ./x.sh ./..."},
       {"go build -v ./..."}},
      {"man git",
       "man git",
       {"man git -P ./x.sh", "man git --pager=./x.sh", "man git -H"},
       {"man git -a"}},
      // Behind a wrapper or an assignment the program is judged all the same.
      {"command git rebase main",
       "command git rebase",
       {"command git rebase -x ./x.sh main", "command git config core.pager ./x.sh", "command git -c a.b=c log"},
       {"command git rebase origin/dev"}},
      {"FOO=1 make all",
       "FOO=1 make all",
       {"FOO=1 make all --eval=x", "FOO=1 make all CC=./x.sh"},
       {"FOO=1 make all -j2"}},
  };
  for (const char* lane : {"READ", "WRITE"}) {
    for (const Case& c : cases) {
      if (c.look_only && std::string(lane) != "READ") continue;
      SCOPED_TRACE(std::string(lane) + " " + c.first);
      std::string id = member(lane);
      Outcome first = run(id, c.first, "always");
      ASSERT_TRUE(first.bell);
      ASSERT_TRUE(first.bell->grant);
      EXPECT_EQ(first.bell->grant->text, c.grant);
      EXPECT_TRUE(first.allowed);
      EXPECT_EQ(stored(id), std::vector<std::string>{*first.bell->grant->serialize()});
      for (const std::string& cmd : c.covered) {
        Outcome o = run(id, cmd, "deny");
        EXPECT_TRUE(o.allowed) << cmd;
        EXPECT_FALSE(o.bell) << cmd;
      }
      for (const std::string& cmd : c.asked) {
        Outcome o = run(id, cmd, "deny");
        EXPECT_FALSE(o.allowed) << cmd;
        ASSERT_TRUE(o.bell) << cmd;
        EXPECT_EQ(o.bell->title, "Gunner wants to run `" + cmd + "`");
      }
    }
  }
}

// The listed commands of the look and edit lanes, with an option that starts
// a program, ring a bell; "always" to it stores the exact command, which then
// runs without asking: a prefix grant would not cover the option.
TEST_F(GrantedProgramsTest, ListedCommandsWithAnOptionThatStartsAProgramAreAsked) {
  struct Case {
    const char* lane;
    std::string command;
    std::string offer;
    bool allowed_after;  // what the same command gets once "always" was answered
  };
  const std::vector<Case> cases = {
      {"READ", "rg --hostname-bin=make --hyperlink-format=default x",
       "exact:rg --hostname-bin=make --hyperlink-format=default x", true},
      {"READ", "rg --hostname-bin ./x.sh foo src", "exact:rg --hostname-bin ./x.sh foo src", true},
      {"READ", "rg --hostname-bin=x.sh foo", "exact:rg --hostname-bin=x.sh foo", true},
      {"READ", "rg -n --pre x.sh foo src", "exact:rg -n --pre x.sh foo src", true},
      {"WRITE", "rg --hostname-bin=make --hyperlink-format=default x",
       "exact:rg --hostname-bin=make --hyperlink-format=default x", true},
      {"WRITE", "rg foo --hostname-bin=link_secret", "exact:rg foo --hostname-bin=link_secret", true},
      {"WRITE", "cargo test --config 'target.x.runner=\"./x.sh\"'", "exact:cargo test --config 'target.x.runner=\"./x.sh\"'", true},
      {"WRITE", "go test -exec ./x.sh ./...", "exact:go test -exec ./x.sh ./...", true},
      {"WRITE", "npm test --script-shell=./x.sh", "exact:npm test --script-shell=./x.sh", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.lane) + " " + c.command);
    std::string id = member(c.lane);
    Outcome first = run(id, c.command, "always");
    ASSERT_TRUE(first.bell);
    ASSERT_TRUE(first.bell->grant);
    EXPECT_EQ(first.bell->title, "Gunner wants to run `" + c.command + "`");
    EXPECT_EQ(first.bell->grant->text, c.offer);
    Outcome again = run(id, c.command, "deny");
    EXPECT_EQ(again.allowed, c.allowed_after);
    EXPECT_EQ(again.bell.has_value(), !c.allowed_after);
  }
  // The ordinary uses of the same commands keep their verdicts.
  for (const auto& [lane, command] : std::vector<std::pair<std::string, std::string>>{
           {"READ", "rg -n foo src"},
           {"READ", "rg --hyperlink-format=default foo src"},
           {"READ", "git log --oneline -5"},
           {"READ", "git diff --stat"},
           {"READ", "find . -name main.c"},
           {"WRITE", "cargo test --release"},
           {"WRITE", "go test -v ./..."},
           {"WRITE", "npm test"},
           {"WRITE", "grep -rn main src"},
       }) {
    Outcome o = run(member(lane), command, "deny");
    EXPECT_TRUE(o.allowed) << lane << " " << command;
    EXPECT_FALSE(o.bell) << lane << " " << command;
  }
}

}  // namespace
