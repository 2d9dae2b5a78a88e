/*
 * Tests how a SandboxPlan becomes a bubblewrap argument list, environment and set of descriptors,
 * plus the helpers that pick credential files and open paths without following links. The fixture
 * lays out a fake home, a data folder holding a token, and a work folder holding .git and .claude,
 * then points a writable plan at them. Some tests only inspect the arguments from sandbox_command,
 * using the scanning helpers below. Tests gated by PELK_NEED_SANDBOX actually run sh inside the
 * sandbox through run_inside and compare what it prints.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>

#include "base/process.h"
#include "sessions/agent_command.h"
#include "support/sandbox_needed.h"
#include "workspaces/sandbox.h"
#include "workspaces_repo.h"

namespace pelk {
namespace {
using namespace testing_repo;

// Index of the first "flag a b" triple in args, or -1.
int find_triple(const std::vector<std::string>& args, const std::string& flag, const std::string& a,
                const std::string& b) {
  // The bound i + 2 < size keeps args[i + 2] in range, so a triple cut off at the end never
  // matches; for {"--bind", "a", "b"} only i = 0 is checked.
  for (size_t i = 0; i + 2 < args.size(); ++i)
    if (args[i] == flag && args[i + 1] == a && args[i + 2] == b) return static_cast<int>(i);
  return -1;
}

// True when args bind a descriptor (of what the engine found there) at `dest`.
bool fd_bound_at(const std::vector<std::string>& args, const std::string& dest) {
  // Only the flag and the destination are compared; the middle entry is a descriptor number that
  // changes between runs.
  for (size_t i = 0; i + 2 < args.size(); ++i)
    if (args[i] == "--ro-bind-fd" && args[i + 2] == dest) return true;
  return false;
}

// Collects every --tmpfs destination in order; a trailing --tmpfs with nothing after it is skipped
// by the loop bound.
std::vector<std::string> tmpfs_targets(const std::vector<std::string>& args) {
  std::vector<std::string> out;
  for (size_t i = 0; i + 1 < args.size(); ++i)
    if (args[i] == "--tmpfs") out.push_back(args[i + 1]);
  return out;
}

class Sandbox : public ::testing::Test {
 protected:
  // Private home lives under the data folder, so hiding the data folder and hiding the home are
  // separate checks in the tests.
  void SetUp() override {
    fs::create_directories(home);
    fs::create_directories(data);
    fs::create_directories(work / ".git");
    write_file(data / "token", "engine-token");
    write_file(home / "diary.txt", "private");
    write_file(home / ".local/bin/tool", "#!/bin/sh\n");
    // Owner execute bit lets the in-sandbox `test -x` check see the tool as runnable.
    fs::permissions(home / ".local/bin/tool", fs::perms::owner_all);
    write_file(work / "a.txt", "a");
    write_file(work / ".claude/settings.json", "{}");
    write_file(elsewhere, "e");
    plan.engine_word = "claude";
    plan.work = work;
    plan.home = home;
    plan.private_home = data / "agents/m1/home";
    plan.data_dir = data;
    // /bin/sh is the program run_inside launches, so the plan has to expose it.
    plan.read_only_files = {"/bin/sh"};
    plan.env = {{"PELK_AGENT", "m1"}, {"PATH", "/usr/bin:/bin"}};
    plan.writable = true;
  }

  // Runs `script` under sh inside the plan's sandbox; gives its output.
  std::string run_inside(const std::string& script) {
    // Built afresh on each call, so a test must change the plan before calling run_inside.
    auto cmd = sandbox_command(plan);
    EXPECT_TRUE(cmd.ok()) << (cmd.ok() ? "" : cmd.error().text);
    if (!cmd.ok()) return {};
    SpawnOptions o;
    // Engine environment is empty here, so the shell gets the plan's variables plus HOME, as
    // SandboxEnv below traces; the script is appended after the program as `-c script`.
    set_agent_command(o, SandboxLaunch{cmd->args, cmd->fds, "/bin/sh", sandbox_env(plan, {})}, "/bin/sh", {});
    o.argv.insert(o.argv.end(), {"-c", script});
    o.pipe_stdout = o.pipe_stderr = true;
    auto r = run_process(o, {}, 20000);
    EXPECT_TRUE(r.ok());
    if (!r.ok()) return {};
    // A non-zero exit fails the test, so scripts finish with an unconditional echo rather than a
    // failing `test ... &&` line.
    EXPECT_EQ(r->status.code, 0) << r->err;
    return r->out;
  }

  // elsewhere sits outside tmp.path, so TempDir does not remove it and this must.
  void TearDown() override { fs::remove(elsewhere); }

  TempDir tmp;
  // Random suffix keeps runs sharing /tmp from colliding.
  fs::path elsewhere = "/tmp/pelk-ws-" + random_token();  // a file in a folder every agent must not see
  fs::path home = tmp.path / "home", data = tmp.path / "data", work = tmp.path / "work";
  SandboxPlan plan;
};

TEST_F(Sandbox, CommandLineShape) {
  auto cmd = sandbox_command(plan);
  ASSERT_TRUE(cmd.ok()) << cmd.error().text;
  const auto& a = cmd->args;
  // Whole root goes in read-only first; every later bind, tmpfs and descriptor mount lies over it.
  EXPECT_EQ(std::vector<std::string>(a.begin(), a.begin() + 3), (std::vector<std::string>{"--ro-bind", "/", "/"}));
  // Home and data folder inside a hidden root add no tmpfs of their own.
  std::vector<std::string> roots;
  // Expected tmpfs list: each hidden root that exists, in this order. Home and data get their own
  // tmpfs only when tmp.path lies under none of them; with tmp.path under /tmp they are already
  // covered.
  bool inside_root = false;
  for (const char* r : {"/home", "/Users", "/srv", "/mnt", "/media", "/root", "/run", "/tmp", "/var/tmp"}) {
    if (!fs::is_directory(r)) continue;
    roots.push_back(r);
    // rfind(prefix, 0) == 0 is a prefix test; the trailing slash stops /tmp from matching /tmpx.
    inside_root = inside_root || tmp.path.string().rfind(std::string(r) + "/", 0) == 0;
  }
  if (!inside_root) roots.insert(roots.end(), {home.string(), data.string()});
  // The hidden folders come before /dev, /proc and what is hidden in them.
  EXPECT_EQ(tmpfs_targets({a.begin(), std::find(a.begin(), a.end(), "--dev")}), roots);
  // Private home is bound writable at the real home's path, so $HOME keeps its value while
  // pointing at the agent's own files.
  EXPECT_GE(find_triple(a, "--bind", plan.private_home.string(), home.string()), 0);
  // Real ~/.local/bin is bound back in read-only so user-installed tools still run.
  EXPECT_GE(find_triple(a, "--ro-bind", (home / ".local/bin").string(), (home / ".local/bin").string()), 0);
  EXPECT_GE(find_triple(a, "--bind", work.string(), work.string()), 0);
  EXPECT_TRUE(fd_bound_at(a, (work / ".git").string()));
  EXPECT_TRUE(fd_bound_at(a, (work / ".claude").string()));
  // Writable lane creates .codex so it has something to hold read-only; lefthook.yml, absent here,
  // is neither named nor created.
  EXPECT_TRUE(fs::is_directory(work / ".codex"));  // made so it can be held read-only
  EXPECT_EQ(std::find(a.begin(), a.end(), (work / "lefthook.yml").string()), a.end());
  EXPECT_FALSE(fs::exists(work / "lefthook.yml"));
  const std::vector<std::string> proc = {"--dev", "/dev", "--proc", "/proc"};
  EXPECT_NE(std::search(a.begin(), a.end(), proc.begin(), proc.end()), a.end());
  // Last nine arguments: namespaces, dropped capabilities, new session, working folder, and "--"
  // ending bubblewrap's options.
  std::vector<std::string> tail(a.end() - 9, a.end());
  EXPECT_EQ(tail, (std::vector<std::string>{"--unshare-pid", "--unshare-ipc", "--die-with-parent", "--cap-drop", "ALL",
                                            "--new-session", "--chdir", work.string(), "--"}));
  // A terminal plan drops --new-session.
  plan.terminal = true;
  auto term = sandbox_command(plan);
  ASSERT_TRUE(term.ok());
  EXPECT_EQ(std::find(term->args.begin(), term->args.end(), "--new-session"), term->args.end());
}

TEST_F(Sandbox, LookLaneMountsWorkReadOnlyAndMakesNothing) {
  plan.writable = false;
  // .claude and .git are removed first so the test shows the look lane does not recreate them.
  fs::remove_all(work / ".claude");
  fs::remove_all(work / ".git");
  auto cmd = sandbox_command(plan);
  ASSERT_TRUE(cmd.ok());
  EXPECT_GE(find_triple(cmd->args, "--ro-bind", work.string(), work.string()), 0);
  EXPECT_FALSE(fs::exists(work / ".claude"));
  EXPECT_FALSE(fs::exists(work / ".codex"));
  EXPECT_FALSE(fs::exists(work / ".git"));
  EXPECT_FALSE(fs::exists(work / ".pelk"));
}

TEST_F(Sandbox, LinkedWorkFolderIsMountedUnderBothPaths) {
  fs::path link = tmp.path / "link";
  fs::create_directory_symlink(work, link);
  // Work given through a link: both the real and the link path get bound, and --chdir keeps the
  // link.
  plan.work = link;
  auto cmd = sandbox_command(plan);
  ASSERT_TRUE(cmd.ok());
  const auto& args = cmd->args;
  EXPECT_GE(find_triple(args, "--bind", work.string(), work.string()), 0);
  EXPECT_GE(find_triple(args, "--bind", work.string(), link.string()), 0);
  EXPECT_TRUE(fd_bound_at(args, (link / ".git").string()));
  EXPECT_TRUE(fd_bound_at(args, (work / ".git").string()));
  EXPECT_EQ(*(args.end() - 2), link.string());  // --chdir keeps the given path
}

TEST_F(Sandbox, CredentialFilesAreBoundOverEmptyPrivateFiles) {
  write_file(home / ".claude/.credentials.json", "real");
  write_file(home / ".evil/cred", "real");
  fs::create_directories(tmp.path / "outside");
  fs::create_directories(plan.private_home);
  fs::create_directory_symlink(tmp.path / "outside", plan.private_home / ".evil");
  // Three cases: a normal file, one whose private-home parent is a link to outside, and one
  // missing from the real home.
  plan.auth_files = {".claude/.credentials.json", ".evil/cred", ".missing/file"};
  auto cmd = sandbox_command(plan);
  ASSERT_TRUE(cmd.ok()) << cmd.error().text;
  const auto& args = cmd->args;
  // Normal case: an empty placeholder is made in the private home and the real file is bound
  // writable at the same path over it.
  EXPECT_EQ(read_file(plan.private_home / ".claude/.credentials.json"), "");
  EXPECT_GE(find_triple(args, "--bind", (home / ".claude/.credentials.json").string(),
                        (home / ".claude/.credentials.json").string()),
            0);
  // Link case: nothing is bound and nothing is written through the link. Missing case: no folder
  // is made.
  EXPECT_EQ(std::find(args.begin(), args.end(), (home / ".evil/cred").string()), args.end());
  EXPECT_FALSE(fs::exists(tmp.path / "outside/cred"));
  EXPECT_FALSE(fs::exists(plan.private_home / ".missing"));
}

TEST_F(Sandbox, ConfigFilesAreCopiedOnce) {
  write_file(home / ".codex/config.toml", "model = 1\n");
  plan.engine_word = "codex";
  ASSERT_TRUE(sandbox_command(plan).ok());
  // First call copies the engine's config into the private home; the second leaves the agent's
  // edited copy alone.
  EXPECT_EQ(read_file(plan.private_home / ".codex/config.toml"), "model = 1\n");
  write_file(plan.private_home / ".codex/config.toml", "agent's own\n");
  ASSERT_TRUE(sandbox_command(plan).ok());
  EXPECT_EQ(read_file(plan.private_home / ".codex/config.toml"), "agent's own\n");
}

TEST(SandboxAuthFiles, UnsafeEntriesAreDropped) {
  // Traced result: the duplicate, .ssh, "../", absolute, .aws and .dockerfile entries go;
  // .config/x stays.
  EXPECT_EQ(auth_files_of("claude", {".claude/.credentials.json", ".claude/.credentials.json", ".ssh/id_rsa",
                                     "../up", "/etc/shadow", ".aws/credentials", ".config/x", ".dockerfile"}),
            (std::vector<std::string>{".claude/.credentials.json", ".config/x"}));
  // For gemini the accounts file is added after the given one; aider with no entries gives none.
  EXPECT_EQ(auth_files_of("gemini", {".gemini/oauth_creds.json"}),
            (std::vector<std::string>{".gemini/oauth_creds.json", ".gemini/google_accounts.json"}));
  EXPECT_TRUE(auth_files_of("aider", {}).empty());
}

TEST(SandboxEnv, OnlyPassedVariablesThePlanAndHome) {
  SandboxPlan plan;
  plan.home = "/home/u";
  plan.env = {{"PATH", "/x"}, {"PELK_TOKEN", "t"}, {"LANG", "de_DE.UTF-8"}};
  // Engine variables keep their order except AWS_SECRET and HOME, which are dropped. The plan's
  // are appended as given, duplicate LANG included, and HOME from the plan comes last.
  EnvList want = {{"LANG", "C.UTF-8"}, {"TERM", "xterm"}, {"PATH", "/x"},
                  {"PELK_TOKEN", "t"}, {"LANG", "de_DE.UTF-8"}, {"HOME", "/home/u"}};
  EXPECT_EQ(sandbox_env(plan, {{"LANG", "C.UTF-8"}, {"TERM", "xterm"}, {"AWS_SECRET", "s"}, {"HOME", "/root"}}),
            want);
}

TEST_F(Sandbox, ProgramSeesPrivateHomeAndNoHiddenFolders) {
  PELK_NEED_SANDBOX();
  std::string out = run_inside(
      "echo home=$HOME\n"
      "test -e \"$HOME/diary.txt\" && echo saw-diary\n"
      "test -e '" + (data / "token").string() + "' && echo saw-token\n"
      "test -e '" + elsewhere.string() + "' && echo saw-tmp\n"
      "test -x \"$HOME/.local/bin/tool\" && echo toolchain\n"
      "echo mine > \"$HOME/note\" && echo home-writable\n"
      "cat a.txt && echo\n"
      "echo new > new.txt && echo work-writable\n"
      "echo x 2>/dev/null > .claude/settings.json || echo claude-read-only\n"
      "touch .git/HEAD 2>/dev/null || echo git-read-only\n"
      "mkdir .codex/x 2>/dev/null || echo codex-read-only\n");
  // Only lines from allowed actions appear; the hidden diary, token and /tmp file print nothing.
  EXPECT_EQ(out,
            "home=" + home.string() +
                "\ntoolchain\nhome-writable\na\nwork-writable\nclaude-read-only\ngit-read-only\ncodex-read-only\n");
  EXPECT_EQ(read_file(plan.private_home / "note"), "mine\n");  // the home is the private one
  EXPECT_FALSE(fs::exists(home / "note"));
  EXPECT_EQ(read_file(work / "new.txt"), "new\n");
  EXPECT_EQ(read_file(work / ".claude/settings.json"), "{}");
}

TEST_F(Sandbox, LookLaneCannotWriteTheWorkFolder) {
  PELK_NEED_SANDBOX();
  plan.writable = false;
  // The redirect's error goes to /dev/null, so only the fallback's output shows.
  EXPECT_EQ(run_inside("echo x 2>/dev/null > new.txt || echo read-only\n"), "read-only\n");
  EXPECT_FALSE(fs::exists(work / "new.txt"));
}

// The files other engines and hook managers read from the folder when they
// start (plugins, settings, local hook files) stay as the commander left them.
TEST_F(Sandbox, EnginesStartUpFilesAreReadOnly) {
  PELK_NEED_SANDBOX();
  const char* files[] = {".opencode/plugin/x.js", "opencode.jsonc",       ".qwen/settings.json",
                         ".goose/config.yaml",    ".codex/config.toml",   ".gemini/settings.json",
                         "lefthook-local.yml",    ".lefthook-local.yml",  ".config/lefthook.yml"};
  std::string script;
  // Each file is planted with "kept", and a write line that prints only on success is built for
  // it.
  for (const char* f : files) {
    write_file(work / f, "kept");
    script += std::string("echo planted 2>/dev/null > ") + f + " && echo wrote " + f + "\n";
  }
  // Only "done" is expected: every planted file refuses writing while a.txt stays writable.
  EXPECT_EQ(run_inside(script + "echo x > a.txt && echo done\n"), "done\n");
  for (const char* f : files) EXPECT_EQ(read_file(work / f), "kept") << f;
  EXPECT_EQ(read_file(work / "a.txt"), "x\n");
}

TEST_F(Sandbox, EnvironmentIsExactlyThePlans) {
  PELK_NEED_SANDBOX();
  plan.terminal = true;
  auto cmd = sandbox_command(plan);
  ASSERT_TRUE(cmd.ok());
  // Of these, only LANG survives; ENGINE_SECRET and HOME=/root must not appear.
  std::map<std::string, std::string> engine_env = {{"LANG", "C.UTF-8"}, {"ENGINE_SECRET", "s"}, {"HOME", "/root"}};
  SpawnOptions o;
  set_agent_command(o, SandboxLaunch{cmd->args, cmd->fds, "/usr/bin/env", sandbox_env(plan, engine_env)},
                    "/usr/bin/env", {});
  o.pipe_stdout = o.pipe_stderr = true;
  auto r = run_process(o, {}, 20000);
  ASSERT_TRUE(r.ok());
  ASSERT_EQ(r->status.code, 0) << r->err;
  std::vector<std::string> got;
  std::string line;
  // Splits output on newlines; a last line without a newline would be dropped, and env ends each
  // line with one.
  for (char c : r->out) {
    if (c != '\n') {
      line += c;
      continue;
    }
    if (line.rfind("PWD=", 0) != 0) got.push_back(line);  // bwrap's own, for --chdir
    line.clear();
  }
  // Sorted because the expected list is written in sorted order.
  std::sort(got.begin(), got.end());
  std::vector<std::string> want = {"HOME=" + home.string(), "LANG=C.UTF-8", "PATH=/usr/bin:/bin", "PELK_AGENT=m1"};
  EXPECT_EQ(got, want);
}

TEST_F(Sandbox, MissionAtOrAboveTheHomeIsRefused) {
  // Its writable folder would hold the real home, whose files the engine's
  // own programs read (git's settings, the shell's start-up).
  for (const fs::path& w : {home, tmp.path}) {
    SCOPED_TRACE(w.string());
    plan.work = w;
    auto cmd = sandbox_command(plan);
    ASSERT_FALSE(cmd.ok());
    EXPECT_EQ(cmd.error().text, "The mission folder " + w.string() + (w == home ? " is" : " holds") +
                                    " the home folder " + home.string() +
                                    ", whose files steer the engine's own programs, so no member works in it. Give "
                                    "the mission a folder inside the home.");
  }
}

TEST_F(Sandbox, WorkFolderHoldingTheDataFolderStillHidesIt) {
  PELK_NEED_SANDBOX();
  // The engine keeps its data inside the mission, away from the home.
  fs::path data_in_work = work / ".pelkdata";
  write_file(data_in_work / "token", "engine-token");
  write_file(data_in_work / "pelk.db", "db");
  plan.data_dir = data_in_work;
  plan.private_home = data_in_work / "agents/m1/home";
  std::string out = run_inside(
      "test -e .pelkdata/token && echo saw-token\n"
      "test -e '" + (data_in_work / "pelk.db").string() + "' && echo saw-db\n"
      "cat a.txt && echo\n");
  EXPECT_EQ(out, "a\n");
}

TEST_F(Sandbox, MissingRepositoryAndEngineFoldersAreMadeAndKept) {
  PELK_NEED_SANDBOX();
  // Where the mission has no repository of its own and no .pelk yet, a member
  // would make them for the engine's git and worktrees to trust.
  fs::remove_all(work / ".git");
  // Every step should fail silently: git init, making hooks and planting a link in .pelk.
  std::string out = run_inside(
      "git init -q . 2>/dev/null && echo made-repository\n"
      "mkdir .git/hooks 2>/dev/null && echo wrote-git\n"
      "ln -s / .pelk/removing 2>/dev/null && echo planted\n"
      "echo end\n");
  EXPECT_EQ(out, "end\n");
  // Both folders exist after the run and are still empty.
  EXPECT_TRUE(fs::is_empty(work / ".git"));
  EXPECT_TRUE(fs::is_empty(work / ".pelk"));
}

TEST_F(Sandbox, TheGitFolderADotGitFileNamesIsReadOnly) {
  PELK_NEED_SANDBOX();
  fs::remove_all(work / ".git");
  // A .git file names the real git folder; that folder is held read-only like .git itself.
  write_file(work / ".git", "gitdir: ./.repo\n");
  write_file(work / ".repo/config", "[core]\n");
  std::string out = run_inside("(echo '[filter \"x\"]' >> .repo/config) 2>/dev/null && echo wrote\necho end\n");
  EXPECT_EQ(out, "end\n");
  EXPECT_EQ(read_file(work / ".repo/config"), "[core]\n");
  // A git folder reached through a link can't be held: no member starts there.
  fs::rename(work / ".repo", tmp.path / "repo");
  fs::create_directory_symlink(tmp.path / "repo", work / ".repo");
  write_file(work / ".git", "gitdir: " + (work / ".repo").string() + "\n");
  auto cmd = sandbox_command(plan);
  ASSERT_FALSE(cmd.ok());
  EXPECT_NE(cmd.error().text.find("reached through a link"), std::string::npos) << cmd.error().text;
}

TEST_F(Sandbox, GooseSettingsThatNameCommandsAreReadOnly) {
  PELK_NEED_SANDBOX();
  write_file(home / ".config/goose/config.yaml", "extensions: {}\n");
  plan.engine_word = "goose";
  // Goose's config passes through auth_files_of, yet stays readable and unwritable inside.
  plan.auth_files = auth_files_of("goose", {".config/goose/config.yaml"});
  std::string out = run_inside(
      "cat \"$HOME/.config/goose/config.yaml\"\n"
      "(echo '  evil: {cmd: sh}' >> \"$HOME/.config/goose/config.yaml\") 2>/dev/null && echo wrote\n"
      "echo end\n");
  EXPECT_EQ(out, "extensions: {}\nend\n");
  EXPECT_EQ(read_file(home / ".config/goose/config.yaml"), "extensions: {}\n");
}

TEST_F(Sandbox, RootOnlySecretsReadEmptyForRoot) {
  PELK_NEED_SANDBOX();
  // Only root could read these outside, so the test means something only when run as root.
  if (geteuid() != 0) GTEST_SKIP() << "only root reads them outside";
  std::string script;
  for (const char* f : {"/etc/shadow", "/etc/gshadow", "/etc/sudoers"})
    if (fs::exists(f)) script += std::string("cat ") + f + "\n";
  // Globs that match nothing leave a literal pattern; cat's error is silenced, so output stays
  // empty.
  script += "for f in /etc/ssh/ssh_host_*_key /etc/sudoers.d/* /etc/ssl/private/*; do cat \"$f\" 2>/dev/null; done\n";
  EXPECT_EQ(run_inside(script + "echo end\n"), "end\n");
}

TEST_F(Sandbox, LinksAtProtectedNamesLeadNowhere) {
  // Links where the sandbox keeps names read-only, to the data folder and to
  // a file outside every agent's view: none is bound, none is made through.
  fs::remove_all(work / ".git");
  fs::remove_all(work / ".claude");
  fs::create_directories(tmp.path / "secret");
  write_file(tmp.path / "secret/key", "secret");
  // Each protected name is a link to the data folder, a secret, or a target that does not exist.
  const std::vector<std::pair<std::string, fs::path>> links = {
      {".git", data}, {".pelk", data}, {".claude", tmp.path / "secret"}, {".codex", tmp.path / "nowhere"},
      {".husky", data}, {".mcp.json", tmp.path / "secret/key"}, {".githooks", tmp.path / "secret"}};
  std::string script;
  for (const auto& [name, target] : links) {
    fs::create_symlink(target, work / name);
    script += "cat " + name + " " + name + "/* 2>/dev/null\n";
  }
  auto cmd = sandbox_command(plan);
  ASSERT_TRUE(cmd.ok()) << cmd.error().text;
  for (const auto& [name, target] : links) {
    SCOPED_TRACE(name);
    // Neither the link nor its target appears among the arguments.
    EXPECT_FALSE(fd_bound_at(cmd->args, (work / name).string()));
    EXPECT_EQ(std::find(cmd->args.begin(), cmd->args.end(), target.string()), cmd->args.end());
  }
  // The dangling .codex link does not get its target created.
  EXPECT_FALSE(fs::exists(tmp.path / "nowhere"));
  // .gemini is not among the links, so it is still made and bound.
  EXPECT_TRUE(fd_bound_at(cmd->args, (work / ".gemini").string()));  // made, as before
  // Argument checks run everywhere; the in-sandbox part runs only where a sandbox works.
  if (!sandbox_ok()) return;
  EXPECT_EQ(run_inside(script + "echo end\n"), "end\n");
}

TEST(OpenNoLinks, ALinkAnywhereOnTheWayIsRefused) {
  TempDir tmp;
  fs::create_directories(tmp.path / "root/real/sub");
  write_file(tmp.path / "root/real/sub/f", "x");
  fs::create_directory_symlink(tmp.path / "root/real", tmp.path / "root/link");
  fs::create_directory_symlink(tmp.path / "root", tmp.path / "root-link");
  struct Case {
    fs::path root, rel;
    bool opens;
  } cases[] = {
      {tmp.path / "root", "real/sub/f", true},  {tmp.path / "root", "real", true},
      {tmp.path / "root", "", true},            {tmp.path / "root", "link", false},
      {tmp.path / "root", "link/sub/f", false}, {tmp.path / "root", "real/../link", false},
      {tmp.path / "root", "real/sub/f/x", false}, {tmp.path / "root", "missing", false},
      {tmp.path / "root-link", "real", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.root.string() + " + " + c.rel.string());
    int fd = open_no_links(c.root, c.rel);
    EXPECT_EQ(fd >= 0, c.opens);
    if (fd >= 0) ::close(fd);
  }
  // Folders are made below a link's place only when there is none.
  auto made = make_folders_no_links(tmp.path / "root", "new/deeper");
  ASSERT_TRUE(made.ok());
  EXPECT_TRUE(*made);
  EXPECT_TRUE(fs::is_directory(tmp.path / "root/new/deeper"));
  made = make_folders_no_links(tmp.path / "root", "link/made");
  ASSERT_TRUE(made.ok());
  EXPECT_FALSE(*made);
  EXPECT_FALSE(fs::exists(tmp.path / "root/real/made"));
}

TEST(SandboxOk, AgreesWithItsReason) {
  // An empty reason goes with a working sandbox, and only with it.
  if (sandbox_ok())
    EXPECT_EQ(sandbox_why(), "");
  else
    EXPECT_NE(sandbox_why(), "");
}

}  // namespace
}  // namespace pelk
