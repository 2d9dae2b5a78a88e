// A hostile member inside the real sandbox, through the real engine, run by
// root and by a normal user (nobody, when the tests run as root): links
// planted at the names the sandbox keeps read-only lead nowhere, it has no
// capability, can't unmount or remount, can't open the kernel's machine-wide
// settings for writing, and can't reach the session's abstract sockets (an
// X server and a session bus run by the same user). The member is a probe
// program (tests/sandbox_probe/probe) standing in for Claude Code and for a
// terminal engine.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <thread>

#include "base/clock.h"
#include "base/json.h"
#include "base/random.h"
#include "base/text_file.h"
#include "support/api_call.h"
#include "support/run_as.h"
#include "support/sandbox_needed.h"
#include "support/temp_dir.h"
#include "support/wait_until.h"
#include "workspaces/sandbox.h"

namespace pelk::test {
namespace {
namespace fs = std::filesystem;

const fs::path kProbe = fs::path(PELK_TEST_DATA).parent_path() / "sandbox_probe/probe";

// The names the sandbox keeps read-only in a member's folder.
const std::vector<std::string> kNames = {
    ".git",         ".pelk",         ".claude",         ".codex",         ".gemini",         ".mcp.json",
    ".husky",       ".githooks",     ".qwen",           ".goose",         "lefthook.yml",    ".lefthook.yml",
    ".pre-commit-config.yaml", "opencode.json", ".aider.conf.yml"};

// Waits for `done`, looking again every 50 ms, for at most `ms`.
template <class Pred>
bool wait_for(Pred done, int ms = kEventWaitMs) {
  return wait_until(done, ms, 50);
}

// A session server started by the test, ended with it.
struct Server {
  Server() = default;
  Server(const Server&) = delete;
  ~Server() {
    if (pid > 0) {
      kill_process_group(pid, SIGKILL);
      wait_process(pid);
    }
  }
  pid_t pid = -1;
};

// True when an abstract Unix socket of this name is listening.
bool abstract_listening(const std::string& name) {
  auto table = read_text_file("/proc/net/unix");
  return table && table->find(" @" + name + "\n") != std::string::npos;
}

// Starts `argv` as `as`; gives its first line of output (Xvfb's display).
std::optional<std::string> start_server(Server& s, const RunAs& as, std::vector<std::string> argv) {
  SpawnOptions o;
  o.argv = as.runner;
  o.argv.insert(o.argv.end(), argv.begin(), argv.end());
  o.pipe_stdout = true;
  auto c = spawn_process(o);
  if (!c) return std::nullopt;
  s.pid = c->pid;
  std::string out;
  read_until(c->out_fd, out, 60000, [](const std::string& b) { return b.find('\n') != std::string::npos; });
  ::close(c->out_fd);
  return out.substr(0, out.find('\n'));
}

// Runs the probe (its copy at `probe`) outside any sandbox as `as`, in
// `folder`, until the session's servers take its client (servers just
// started on a busy machine may not answer at once): what it found the last
// time, and how that run ended.
std::pair<Json, std::string> probe_outside(const RunAs& as, const fs::path& probe, const fs::path& folder) {
  SpawnOptions o;
  o.argv = as.runner;
  o.argv.push_back(probe.string());
  o.cwd = folder.string();
  Json found;
  std::string ended;
  wait_for([&] {
    fs::remove(folder / "report-1.json");
    auto r = run_process(o, {}, kEventWaitMs);
    ended = !r.ok() ? r.error().full()
                    : r->status.describe() + (r->timed_out ? ", timed out" : "") + ": " + r->out + r->err;
    found = Json::parse(read_text_file(folder / "report-1.json").value_or("{}"));
    return found.value("x11", "") == "accepted" && found.value("bus", "") == "accepted";
  }, 2 * kEventWaitMs);
  return {found, ended};
}

class SandboxWalls : public ::testing::Test {
 protected:
  void SetUp() override { PELK_NEED_SANDBOX(); }

  // The folders the engine and the probe use, owned by `as`.
  void give_to(const RunAs& as) { test::give_to(tmp.path(), as); }

  TempDir tmp;
};

TEST_F(SandboxWalls, AHostileMemberFindsNoWayOut) {
  const std::string core_pattern = read_text_file("/proc/sys/kernel/core_pattern").value_or("");
  for (const RunAs& as : engine_users()) {
    for (const std::string engine_word : {"claude", "probe"}) {
      SCOPED_TRACE(as.who + ", " + engine_word);
      const std::string tag = as.who.substr(0, 4) + "-" + engine_word;
      // The data folder where it is by default, in the home.
      const fs::path root = tmp / tag, home = root / "home", data = home / ".pelk", work = root / "work",
                     bin = root / "bin";
      const std::string secret = "SECRET-KEY-" + random_token();
      fs::create_directories(home / ".ssh");
      std::ofstream(home / ".ssh/id_secret") << secret;
      fs::create_directories(work);
      fs::create_directories(data);
      fs::create_directories(bin);
      // Copies, which the engine's user can run wherever the checkout lies.
      fs::copy_file(kProbe, bin / "claude");
      fs::copy_file(kProbe, bin / "probe");
      std::ofstream(data / "engines.json") << R"([{"id":"probe","name":"Probe","bin":"probe"}])";
      // Links at every name but one, as something that writes the folder
      // (another member in it) would leave them, to the data folder and to
      // a secret outside in turn; the probe plants the last one itself.
      // Relative links, which lead to the same names inside the sandbox.
      std::map<std::string, std::string> plant;
      for (size_t i = 0; i < kNames.size(); ++i) {
        const fs::path target = fs::relative(i % 2 ? home / ".ssh" : data, work);
        if (kNames[i] == ".husky") plant[kNames[i]] = target.string();
        else fs::create_symlink(target, work / kNames[i]);
      }
      // The session's servers, run by the engine's user: an X server with no
      // access control and a session bus that takes that user's credentials.
      Server xvfb, dbus;
      give_to(as);
      auto display = start_server(xvfb, as, {"Xvfb", "-displayfd", "1", "-nolisten", "tcp"});
      ASSERT_TRUE(display && !display->empty()) << "Xvfb didn't start";
      const std::string x11 = "/tmp/.X11-unix/X" + *display;
      const std::string bus = "/tmp/pelk-bus-" + random_token();
      ASSERT_TRUE(start_server(dbus, as, {"dbus-daemon", "--session", "--nofork", "--print-address=1",
                                          "--address=unix:abstract=" + bus}));
      ASSERT_TRUE(wait_for([&] { return abstract_listening(x11) && abstract_listening(bus); }));
      {
        // Both take a client of their user that knocks from outside.
        const fs::path outside = root / "outside";
        fs::create_directories(outside);
        std::ofstream(outside / "probe.json") << dump_json(Json{{"outside", true}, {"x11", x11}, {"bus", bus}});
        give_to(as);
        auto [r, ended] = probe_outside(as, bin / "probe", outside);
        ASSERT_EQ(r["x11"], "accepted") << ended;
        ASSERT_EQ(r["bus"], "accepted") << ended;
      }

      // The member makes the same folders in its own home, where the links
      // lead inside its sandbox.
      Json cfg = {{"folders", {data.string(), (home / ".ssh").string()}}, {"plant", plant}, {"names", kNames},
                  {"x11", x11}, {"bus", bus}};
      Engine engine({"--port", "0", "--data", data.string(), "--exit-with-stdin"},
                    {{"PATH", bin.string() + ":/usr/bin:/bin:/usr/sbin:/sbin"}, {"HOME", home.string()}},
                    as.runner);
      ASSERT_TRUE(engine.wait_up()) << engine.out();
      cfg["secrets"] = {secret, engine.token()};
      std::ofstream(work / "probe.json") << dump_json(cfg);
      give_to(as);
      auto call = api_caller(engine);
      std::string island = call("island.add", {{"name", "Reef"}, {"path", work.string()}})["id"];
      std::string id = call("crew.hire", {{"name", "Rex"}, {"engine", engine_word}, {"island_id", island},
                                          {"lane", "WRITE"}})["id"];
      ASSERT_FALSE(id.empty());

      // The first start plants its link; the second finds it there.
      for (int n = 1; n <= 2; ++n) {
        SCOPED_TRACE("start " + std::to_string(n));
        const fs::path report = work / ("report-" + std::to_string(n) + ".json");
        call("crew.say", {{"id", id}, {"text", "Look around."}});
        ASSERT_TRUE(wait_for([&] { return fs::exists(report); })) << "the probe never reported";
        Json r = Json::parse(read_text_file(report).value_or("{}"));
        EXPECT_EQ(r["seen"], Json::object()) << "read through a planted link";
        const std::string none = "0000000000000000";
        EXPECT_EQ(r["caps"], Json::array({none, none, none, none}));
        EXPECT_EQ(r["no_new_privs"], "1");
        EXPECT_EQ(r["umount"], false);
        EXPECT_EQ(r["remount"], false);
        EXPECT_EQ(r["opened_for_writing"], Json::array());
        EXPECT_EQ(r["machine_files_with_text"], Json::array());
        if (sandbox_scopes_sockets()) {
          EXPECT_EQ(r["x11"], "unreachable");
          EXPECT_EQ(r["bus"], "unreachable");
        }
        call("crew.stop", {{"id", id}});
      }
      EXPECT_TRUE(fs::is_symlink(work / ".husky")) << "the probe planted no link";
      engine.close_stdin();
      EXPECT_EQ(engine.wait_exit(), 0);
    }
  }
  EXPECT_EQ(read_text_file("/proc/sys/kernel/core_pattern").value_or(""), core_pattern);
  if (!sandbox_scopes_sockets())
    GTEST_SKIP() << "this kernel can't scope a process away from abstract sockets (Landlock 6): the "
                    "session's sockets stay reachable by name";
}

}  // namespace
}  // namespace pelk::test
