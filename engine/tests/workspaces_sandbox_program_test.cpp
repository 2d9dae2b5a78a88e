// An agent's program installed the usual ways (a project's node_modules/.bin,
// an npm prefix under /tmp, ~/.local, ~/.npm-global, ~/.nvm, ~/.bun, ~/.volta,
// a single native executable) starts inside the real sandbox, reaching its
// package, the packages it depends on and its script interpreter, all of
// which lie in folders that the sandbox hides.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>

#include "base/process.h"
#include "workspaces/paths.h"
#include "support/sandbox_needed.h"
#include "sessions/agent_command.h"
#include "workspaces/sandbox.h"
#include "workspaces_repo.h"

namespace pelk {
namespace {
using namespace testing_repo;

void write_script(const fs::path& p, const std::string& text) {
  write_file(p, text);
  ::chmod(p.c_str(), 0755);
}

void link(const fs::path& target, const fs::path& at) {
  fs::create_directories(at.parent_path());
  fs::create_symlink(target, at);
}

// A script that runs under the interpreter "fakenode" (found by env on the
// PATH), prints a file of its own package and the message of the package
// "tool-dep", which it finds the way Node does: in the first node_modules on
// the way up from its package.
const char kToolScript[] =
    "#!/usr/bin/env fakenode\n"
    "here=$(dirname \"$(realpath \"$0\")\")\n"
    "pkg=$(dirname \"$here\")\n"
    "printf '%s ' \"$(cat \"$pkg/banner.txt\")\"\n"
    "d=$pkg\n"
    "while [ \"$d\" != / ]; do\n"
    "  if [ -f \"$d/node_modules/tool-dep/msg.txt\" ]; then cat \"$d/node_modules/tool-dep/msg.txt\"; exit 0; fi\n"
    "  d=$(dirname \"$d\")\n"
    "done\n"
    "echo no-dep\n";

// Writes the package "tool-pkg" at `pkg` with its dependency at `dep`.
void install_package(const fs::path& pkg, const fs::path& dep) {
  write_file(pkg / "package.json", R"({"name":"tool-pkg","bin":{"tool":"bin/tool.js"},"dependencies":{"tool-dep":"1"}})");
  write_file(pkg / "banner.txt", "BANNER");
  write_script(pkg / "bin/tool.js", kToolScript);
  write_file(dep / "package.json", R"({"name":"tool-dep"})");
  write_file(dep / "msg.txt", "dep-ok\n");
}

class SandboxProgram : public ::testing::Test {
 protected:
  void SetUp() override {
    PELK_NEED_SANDBOX();
    fs::create_directories(home);
    fs::create_directories(data);
    fs::create_directories(work);
    // The interpreter lies in a hidden folder too, as a Node of its own would.
    write_script(runtime / "fakenode", "#!/bin/sh\nexec /bin/sh \"$@\"\n");
    plan.engine_word = "tool";
    plan.work = work;
    plan.home = home;
    plan.private_home = data / "agents/m1/home";
    plan.data_dir = data;
    plan.terminal = true;
  }

  // Starts `program` (a full path, as detection finds it) inside the sandbox
  // with `args`; gives what it printed, or the failure.
  std::string run(const fs::path& program, const std::vector<std::string>& args = {}) {
    const std::string path = runtime.string() + ":/usr/bin:/bin";
    plan.env = {{"PATH", path}};
    auto reach = reach_program(program, path);
    if (!reach.ok()) return "unreachable: " + reach.error().text;
    plan.programs = *reach;
    auto bwrap = sandbox_command(plan);
    if (!bwrap.ok()) return "no plan: " + bwrap.error().text;
    const std::string start = start_path(bwrap->args, plan.programs[0]).string();
    SpawnOptions o;
    set_agent_command(o, SandboxLaunch{bwrap->args, bwrap->fds, start, sandbox_env(plan, {})}, start, {});
    o.argv.insert(o.argv.end(), args.begin(), args.end());
    o.pipe_stdout = o.pipe_stderr = true;
    auto r = run_process(o, {}, 20000);
    if (!r.ok()) return "no start: " + r.error().text;
    return r->out + r->err;
  }

  TempDir tmp;
  fs::path home = tmp.path / "home", data = tmp.path / "data", work = tmp.path / "work";
  fs::path runtime = tmp.path / "runtime/bin";
  SandboxPlan plan;
};

TEST_F(SandboxProgram, EveryUsualLayoutStarts) {
  struct Layout {
    std::string what;
    fs::path pkg;    // where the package lies
    fs::path dep;    // where its dependency lies
    fs::path found;  // the path detection finds, a link to the package's program
  };
  const fs::path proj = tmp.path / "proj/node_modules";
  const fs::path prefix = tmp.path / "prefix";
  const fs::path nvm = home / ".nvm/versions/node/v22.1.0";
  const fs::path bun = home / ".bun/install/global/node_modules";
  const Layout layouts[] = {
      {"a project's own node_modules/.bin", proj / "tool-pkg", proj / "tool-dep", proj / ".bin/tool"},
      {"an npm prefix under /tmp", prefix / "lib/node_modules/tool-pkg",
       prefix / "lib/node_modules/tool-pkg/node_modules/tool-dep", prefix / "bin/tool"},
      {"the npm prefix ~/.local", home / ".local/lib/node_modules/tool-pkg",
       home / ".local/lib/node_modules/tool-pkg/node_modules/tool-dep", home / ".local/bin/tool"},
      {"the npm prefix ~/.npm-global", home / ".npm-global/lib/node_modules/tool-pkg",
       home / ".npm-global/lib/node_modules/tool-pkg/node_modules/tool-dep", home / ".npm-global/bin/tool"},
      {"a Node of ~/.nvm", nvm / "lib/node_modules/tool-pkg", nvm / "lib/node_modules/tool-pkg/node_modules/tool-dep",
       nvm / "bin/tool"},
      {"bun's global folder", bun / "tool-pkg", bun / "tool-dep", home / ".bun/bin/tool"},
  };
  for (const auto& l : layouts) {
    install_package(l.pkg, l.dep);
    link(fs::relative(l.pkg / "bin/tool.js", l.found.parent_path()), l.found);
    EXPECT_EQ(run(l.found), "BANNER dep-ok\n") << l.what;
    fs::remove(l.found);
  }
}

// Volta's shims are one program that starts the tool named by the path it
// was started by: the link's own path must be the one started.
TEST_F(SandboxProgram, AShimStartsByTheNameItWasFoundBy) {
  write_script(home / ".volta/bin/volta-shim",
               "#!/bin/sh\nexec \"$HOME/.volta/tools/image/packages/$(basename \"$0\")/bin/run\"\n");
  write_script(home / ".volta/tools/image/packages/tool/bin/run", "#!/bin/sh\necho shim-ran-tool\n");
  link("volta-shim", home / ".volta/bin/tool");
  EXPECT_EQ(run(home / ".volta/bin/tool"), "shim-ran-tool\n");
}

// OpenCode's package holds one native executable; its link lies in a
// hidden npm prefix.
TEST_F(SandboxProgram, ASingleNativeExecutableStarts) {
  const fs::path pkg = tmp.path / "prefix/lib/node_modules/native-pkg";
  write_file(pkg / "package.json", R"({"name":"native-pkg"})");
  fs::create_directories(pkg / "bin");
  fs::copy_file("/bin/echo", pkg / "bin/native");
  link("../lib/node_modules/native-pkg/bin/native", tmp.path / "prefix/bin/native");
  EXPECT_EQ(run(tmp.path / "prefix/bin/native", {"BANNER"}), "BANNER\n");
}

TEST_F(SandboxProgram, NothingOfTheDataFolderIsPutBack) {
  const fs::path pkg = data / "lib/node_modules/tool-pkg";
  install_package(pkg, pkg / "node_modules/tool-dep");
  auto reach = reach_program(pkg / "bin/tool.js", runtime.string());
  ASSERT_TRUE(reach.ok()) << reach.error().text;
  plan.programs = *reach;
  auto cmd = sandbox_command(plan);
  ASSERT_TRUE(cmd.ok());
  for (const auto& a : cmd->args) EXPECT_FALSE(path_within(data / "lib", a)) << a;
}

TEST(ReachProgram, FollowsLinksToThePackageAndItsInterpreter) {
  TempDir tmp;
  const fs::path nm = tmp.path / "proj/node_modules";
  install_package(nm / "@scope/tool-pkg", nm / "tool-dep");
  // The dependency lists one more, and one that isn't installed.
  write_file(nm / "tool-dep/package.json", R"({"optionalDependencies":{"extra":"1","absent":"1","../up":"1"}})");
  write_file(nm / "extra/package.json", "{}");
  link("../@scope/tool-pkg/bin/tool.js", nm / ".bin/tool");
  write_script(tmp.path / "rt/fakenode", "#!/bin/sh\nexec /bin/sh \"$@\"\n");

  auto r = reach_program(nm / ".bin/tool", (tmp.path / "rt").string());
  ASSERT_TRUE(r.ok()) << r.error().text;
  ASSERT_EQ(r->size(), 4u);  // the tool, env, fakenode, and fakenode's own /bin/sh
  const ProgramReach& tool = (*r)[0];
  EXPECT_EQ(tool.found, nm / ".bin/tool");
  EXPECT_EQ(tool.real, nm / "@scope/tool-pkg/bin/tool.js");
  EXPECT_EQ(tool.hops, (std::vector<fs::path>{nm / ".bin/tool", nm / "@scope/tool-pkg/bin/tool.js"}));
  EXPECT_EQ(tool.packages, (std::vector<fs::path>{nm / "@scope/tool-pkg", nm / "tool-dep", nm / "extra"}));
  EXPECT_EQ((*r)[1].found, "/usr/bin/env");
  EXPECT_EQ((*r)[2].real, tmp.path / "rt/fakenode");

  auto missing = reach_program(nm / ".bin/tool", "/nonexistent");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().text, "its interpreter fakenode isn't on the PATH");
  EXPECT_FALSE(reach_program(tmp.path / "nothing", "").ok());
}

TEST(ShowsReal, TheLastMountOverAPathDecides) {
  const std::vector<std::string> args = {"--ro-bind", "/", "/", "--tmpfs", "/tmp", "--bind", "/data/h", "/home/u",
                                         "--ro-bind", "/tmp/a", "/tmp/a", "--", "/tmp/b"};
  EXPECT_TRUE(shows_real(args, "/usr/bin/env"));
  EXPECT_FALSE(shows_real(args, "/tmp/b/x"));
  EXPECT_TRUE(shows_real(args, "/tmp/a/x"));
  EXPECT_FALSE(shows_real(args, "/home/u/.local/bin/x"));  // the private home stands there
}

}  // namespace
}  // namespace pelk
