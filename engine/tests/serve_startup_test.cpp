// `pelk serve` on a real process: command line, announce line, token file,
// start-up errors and the ways it stops.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <fstream>
#include <regex>
#include <thread>

#include "support/engine.h"
#include "support/http_client.h"
#include "support/proc_view.h"
#include "support/temp_dir.h"

namespace pelk::test {
namespace {

std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void write_file(const std::filesystem::path& p, const std::string& s) {
  std::ofstream(p, std::ios::binary) << s;
}

int mode_of(const std::filesystem::path& p) {
  struct stat st;
  return ::stat(p.c_str(), &st) == 0 ? static_cast<int>(st.st_mode & 0777) : -1;
}

TEST(EngineCommandLine, UsageAndExitCodes) {
  auto usage = run_pelk({"--help"}).out;
  ASSERT_EQ(usage.size(), 179u);
  ASSERT_EQ(usage.rfind("pelk serve [--port 7799]", 0), 0u);
  struct Case {
    std::vector<std::string> args;
    int code;
    bool on_stdout;
  } cases[] = {
      {{}, 2, false},
      {{"help"}, 2, false},
      {{"Serve"}, 2, false},
      {{"--help"}, 0, true},
      {{"-h"}, 0, true},
      {{"hook", "-h"}, 0, true},
      {{"serve", "--data", "--help"}, 0, true},  // even as an option's value
  };
  for (const auto& c : cases) {
    auto r = run_pelk(c.args);
    std::string label;
    for (const auto& a : c.args) label += "[" + a + "]";
    EXPECT_EQ(r.code, c.code) << label;
    EXPECT_EQ(c.on_stdout ? r.out : r.err, usage) << label;
    EXPECT_EQ(c.on_stdout ? r.err : r.out, "") << label;
  }
}

TEST(EngineCommandLine, ClientWordsNeverServe) {
  EnvChanges no_engine = {{"PELK_SOCK", std::nullopt}, {"PELK_AGENT", std::nullopt}, {"PELK_TOKEN", std::nullopt}};
  auto hook = run_pelk({"hook"}, no_engine, "{}");
  EXPECT_EQ(hook.code, 0);  // the decision is in its output
  EXPECT_NE(hook.out.find(R"("permissionDecision":"deny")"), std::string::npos) << hook.out;
  for (const char* word : {"todo", "crew", "order", "squad", "bottle"}) {
    auto r = run_pelk({word, "list"}, no_engine);
    EXPECT_EQ(r.code, 1) << word;  // no engine to answer ok
    EXPECT_EQ(r.out.find("PELK engine up"), std::string::npos) << word;
  }
  // A radio command's own words are text for the engine, even "-h".
  auto r = run_pelk({"todo", "add", "fix", "the", "-h", "flag"}, no_engine);
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "The PELK engine isn't answering. Is the app running?\n");
}

TEST(EngineStartup, AnnouncesOnceKeepsTokenAndStopsAtEndOfInput) {
  TempDir tmp;
  auto data = tmp / "a/b/data";
  std::string first_token;
  for (int run = 0; run < 2; ++run) {
    Engine e({"--port", "0", "--data", data.string(), "--exit-with-stdin"});
    ASSERT_TRUE(e.wait_up()) << e.out();
    EXPECT_EQ(e.host(), "127.0.0.1");
    EXPECT_NE(e.port(), 0);
    EXPECT_TRUE(std::regex_match(e.token(), std::regex("[0-9a-f]{32}")));
    if (run == 0) first_token = e.token();
    EXPECT_EQ(e.token(), first_token);
    EXPECT_EQ(http_request(e.port(), "POST", "/api/state", {bearer(e.token())}).status, 200);
    e.close_stdin();
    EXPECT_EQ(e.wait_exit(), 0);
    EXPECT_EQ(e.out(), "PELK engine up: http://127.0.0.1:" + std::to_string(e.port()) + "/#token=" + first_token + "\n");
    EXPECT_EQ(e.err(), "");
  }
  EXPECT_EQ(read_file(data / "token"), first_token);  // no line end
  EXPECT_EQ(mode_of(data), 0700);
  EXPECT_EQ(mode_of(tmp / "a"), 0700);
  EXPECT_EQ(mode_of(data / "token"), 0600);
  EXPECT_EQ(mode_of(data / "pelk.db"), 0600);
}

TEST(EngineStartup, TokenFileContents) {
  std::string t32 = "0123456789abcdef0123456789abcdef";
  struct Case {
    std::string file;
    std::string want;  // "" means: a new 32-character token replaces the file
  } cases[] = {
      {t32 + "\n", t32},
      {"  " + t32 + " \r\n", t32},
      {t32 + "ABCDEFGH", t32 + "ABCDEFGH"},  // 40 bytes are taken whole
      {t32.substr(1), ""},                  // 31 bytes
      {"\xff" + t32, ""},                   // not UTF-8
  };
  for (const auto& c : cases) {
    TempDir tmp;
    write_file(tmp / "token", c.file);
    Engine e({"--port", "0", "--data", tmp.path().string(), "--exit-with-stdin"});
    ASSERT_TRUE(e.wait_up()) << e.out();
    if (c.want.empty()) {
      EXPECT_TRUE(std::regex_match(e.token(), std::regex("[0-9a-f]{32}"))) << e.token();
      EXPECT_EQ(read_file(tmp / "token"), e.token());
    } else {
      EXPECT_EQ(e.token(), c.want);
      EXPECT_EQ(read_file(tmp / "token"), c.file);  // left as it was
    }
    e.close_stdin();
    EXPECT_EQ(e.wait_exit(), 0);
  }
}

TEST(EngineStartup, DefaultDataFolderUnderUserProfileThenCurrentFolder) {
  TempDir tmp;
  {
    Engine e({"--port", "0", "--exit-with-stdin"}, {{"HOME", std::nullopt}, {"USERPROFILE", tmp.path().string()}});
    ASSERT_TRUE(e.wait_up());
    e.close_stdin();
    EXPECT_EQ(e.wait_exit(), 0);
    EXPECT_EQ(read_file(tmp / ".pelk/token"), e.token());
  }
  auto r = run_pelk({"serve", "--port", "0", "--exit-with-stdin"}, {{"HOME", std::nullopt}, {"USERPROFILE", std::nullopt}},
                    "", 15000, (tmp / "").string());
  EXPECT_EQ(r.code, 0) << r.err;  // standard input already at its end: up, then down
  std::regex line("PELK engine up: http://127\\.0\\.0\\.1:[0-9]+/#token=" + read_file(tmp / ".pelk/token") + "\n");
  EXPECT_TRUE(std::regex_match(r.out, line)) << r.out;
}

TEST(EngineStartup, HostIsAnnouncedAsGiven) {
  TempDir tmp;
  Engine e({"--port", "0", "--host", "localhost", "--data", tmp.path().string(), "--exit-with-stdin"});
  ASSERT_TRUE(e.wait_up()) << e.out();
  EXPECT_EQ(e.host(), "localhost");
  EXPECT_EQ(http_request(e.port(), "GET", "/api/state?token=" + e.token()).status, 200);
}

TEST(EngineStartup, FatalErrorsExitOneWithTheSystemMessage) {
  TempDir tmp;
  Engine holder({"--port", "0", "--data", (tmp / "one").string(), "--exit-with-stdin"});
  ASSERT_TRUE(holder.wait_up());

  auto busy = run_pelk({"serve", "--port", std::to_string(holder.port()), "--data", (tmp / "two").string()});
  EXPECT_EQ(busy.code, 1);
  EXPECT_EQ(busy.out, "");
  EXPECT_EQ(busy.err, "Error: Address already in use\n");

  write_file(tmp / "file", "x");
  auto bad_folder = run_pelk({"serve", "--port", "0", "--data", (tmp / "file/data").string()});
  EXPECT_EQ(bad_folder.code, 1);
  EXPECT_EQ(bad_folder.out, "");
  EXPECT_EQ(bad_folder.err, "Error: Not a directory\n");

  // A store that cannot be opened: no announce line.
  std::filesystem::create_directories(tmp / "four");
  write_file(tmp / "four/pelk.db", std::string(200, 'x'));
  auto bad_store = run_pelk({"serve", "--port", "0", "--data", (tmp / "four").string()});
  EXPECT_EQ(bad_store.code, 1);
  EXPECT_EQ(bad_store.out, "");
  EXPECT_EQ(bad_store.err.rfind("Error: ", 0), 0u) << bad_store.err;
}

// The web files are served to anyone, without sign-in: a UI folder from which
// the token or the store could be read is refused before anything is served.
TEST(EngineStartup, UiFolderAroundTheDataFolderIsRefused) {
  TempDir tmp;
  auto home = tmp / "home";
  std::filesystem::create_directories(home / "web");
  std::filesystem::create_directories(home / ".pelk");
  std::filesystem::create_symlink(home, tmp / "link-to-home");
  struct Case {
    const char* what;
    std::vector<std::string> args;  // after "serve --port 0"
    std::string cwd;
  } cases[] = {
      {"the home folder, with the default data folder", {"--ui", home.string()}, ""},
      {"the data folder itself", {"--ui", (home / ".pelk").string()}, ""},
      {"a folder in it, not made yet", {"--ui", (home / ".pelk/web/").string()}, ""},
      {"a folder holding it, given by --data", {"--data", (home / "web/data").string(), "--ui", home.string()}, ""},
      {"a link to a folder holding it", {"--ui", (tmp / "link-to-home").string()}, ""},
      {"the current folder, as \".\"", {"--ui", "."}, home.string()},
      {"a path through \"..\"", {"--ui", (home / "web/..").string()}, ""},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = {"serve", "--port", "0"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    auto r = run_pelk(args, {{"HOME", home.string()}}, "", 15000,
                      c.cwd.empty() ? std::nullopt : std::optional<std::string>(c.cwd));
    EXPECT_EQ(r.code, 1) << c.what;
    EXPECT_EQ(r.out, "") << c.what;
    EXPECT_EQ(r.err.rfind("Error: The UI folder ", 0), 0u) << c.what << ": " << r.err;
    EXPECT_NE(r.err.find("pick a folder that neither holds it nor lies in it.\n"), std::string::npos) << r.err;
  }
  // A folder beside the data folder, with a name it begins with, is fine.
  std::filesystem::create_directories(home / ".pelk-ui");
  Engine beside({"--port", "0", "--ui", (home / ".pelk-ui").string(), "--exit-with-stdin"}, {{"HOME", home.string()}});
  EXPECT_TRUE(beside.wait_up()) << beside.out();
}

TEST(EngineShutdown, SignalsEndInOrderAndStdinOnlyWithTheFlag) {
  TempDir tmp;
  for (int sig : {SIGINT, SIGTERM}) {
    Engine e({"--port", "0", "--data", tmp.path().string()});
    ASSERT_TRUE(e.wait_up());
    Socket open_conn(e.port());  // an idle connection does not hold the engine up
    e.signal(sig);
    EXPECT_EQ(e.wait_exit(), 0) << sig;
    EXPECT_EQ(e.err(), "");
  }
  Engine e({"--port", "0", "--data", tmp.path().string()});
  ASSERT_TRUE(e.wait_up());
  e.close_stdin();
  EXPECT_TRUE(e.still_running_after(500));  // no lifeline without --exit-with-stdin
  EXPECT_EQ(http_request(e.port(), "GET", "/api/state?token=" + e.token()).status, 200);
}

// The pids a fake tool wrote, one a line, once `count` of them are there.
std::vector<pid_t> wait_for_pids(const std::filesystem::path& file, size_t count) {
  std::vector<pid_t> pids;
  wait_until([&] {
    std::ifstream in(file);
    pids.clear();
    for (pid_t p; in >> p;) pids.push_back(p);
    return pids.size() >= count;
  }, kEventWaitMs, 20);
  return pids;
}

// True once `pid` is gone (a zombie left for its new parent counts as gone).
bool process_gone(pid_t pid) {
  return wait_until([&] { return process_ended(pid); }, kEventWaitMs, 20);
}

// A tool whose "--version" never returns is still being asked when the
// engine stops: neither it nor what it started may outlive the engine.
TEST(EngineShutdown, VersionProbesEndWithTheEngine) {
  struct Case {
    const char* what;
    int sig;
    // The script, with @PIDS@ for the file it writes its pids to.
    const char* body;
    size_t pids;
  } cases[] = {
      // Stopped in order: the tool and the child it waits on both go.
      {"stopped", SIGTERM, "echo $$ >> @PIDS@\nsleep 300 &\necho $! >> @PIDS@\nwait\n", 2},
      // Killed: the tool itself goes with the engine.
      {"killed", SIGKILL, "echo $$ >> @PIDS@\nexec sleep 300\n", 1},
  };
  for (const auto& c : cases) {
    TempDir tmp;
    auto bin = tmp / "bin";
    std::filesystem::create_directories(bin);
    auto pids_file = tmp / "pids";
    std::string body = c.body;
    for (size_t at; (at = body.find("@PIDS@")) != std::string::npos;) body.replace(at, 6, pids_file.string());
    write_file(bin / "codex", "#!/bin/sh\n" + body);
    std::filesystem::permissions(bin / "codex", std::filesystem::perms::owner_all);
    const char* path = std::getenv("PATH");
    Engine e({"--port", "0", "--data", (tmp / "data").string()},
             {{"PATH", bin.string() + ":" + (path ? path : "/usr/bin:/bin")}});
    ASSERT_TRUE(e.wait_up()) << c.what;
    auto pids = wait_for_pids(pids_file, c.pids);
    ASSERT_EQ(pids.size(), c.pids) << c.what;
    e.signal(c.sig);
    ASSERT_TRUE(e.wait_exit().has_value()) << c.what;
    for (pid_t p : pids) EXPECT_TRUE(process_gone(p)) << c.what << ": " << p << " outlived the engine";
  }
}

}  // namespace
}  // namespace pelk::test
