// How a terminal member's program starts: sandboxed from the places agent
// tools are installed, its first job typed only once it reads its terminal,
// and a program that ends at once reported with its own words and its job
// handed back.
#include <sys/stat.h>

#include <fstream>

#include "db/db.h"
#include "hub/session_table.h"
#include "terminal_fixture.h"
#include "sessions/stop_member.h"
#include "support/sandbox_needed.h"
#include "workspaces/sandbox.h"

namespace pelk::testing {
namespace {

const fs::path kFakeTerm = fs::path(PELK_TEST_DATA).parent_path() / "fake_terminal" / "fake_term";

void write_script(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary | std::ios::trunc) << text;
  ::chmod(p.c_str(), 0755);
}

class TerminalStartTest : public TerminalTest {
 protected:
  void SetUp() override {
    TerminalTest::SetUp();
    old_path = std::getenv("PATH");
    old_home = std::getenv("HOME") ? std::getenv("HOME") : "";
    std::ofstream(dir.path / "data" / "engines.json") << R"([{"id":"faketerm","name":"Fake Term","bin":"fake_term"},
        {"id":"pkgterm","name":"Packaged Term","bin":"pkg_term"},
        {"id":"failterm","name":"Failing Term","bin":"fail_term"},
        {"id":"slowterm","name":"Slow Term","bin":"slow_term"}])";
    fs::create_directories(bin);
    prepend_path(bin);
  }

  void TearDown() override {
    TerminalTest::TearDown();
    ::setenv("PATH", old_path.c_str(), 1);
    ::setenv("HOME", old_home.c_str(), 1);
  }

  void prepend_path(const fs::path& folder) {
    std::string path = folder.string() + ":" + std::getenv("PATH");
    ::setenv("PATH", path.c_str(), 1);
  }

  std::string hire_on(const std::string& name, const std::string& engine, const std::string& lane) {
    return ok("crew.hire", {{"name", name}, {"engine", engine}, {"island_id", island}, {"lane", lane}})
        .value("id", "");
  }

  std::vector<std::string> toasts() {
    pump_events();
    std::vector<std::string> out;
    for (auto& e : events)
      if (e["type"] == "toast") out.push_back(e["data"]["text"]);
    return out;
  }

  /// Adds a todo for the member and moves it to 'doing', which hands it out.
  int64_t give_job(const std::string& title, const std::string& to) {
    int64_t id = ok("task.add", {{"title", title}, {"island_id", island}, {"want", to}})["id"];
    ok("task.move", {{"id", id}, {"col", "doing"}});
    return id;
  }

  Json todo(int64_t id) {
    auto db = test::lock_db(*hub);
    auto t = db->get_task(id);
    return t.ok() && t->has_value() ? **t : Json();
  }

  fs::path bin = dir.path / "bin";
  std::string old_path, old_home;
};

// The fake terminal engine as an npm package whose program is a script run
// by an interpreter found through env; package, link and interpreter all
// lie in folders that the sandbox hides (a temporary folder, the home).
TEST_F(TerminalStartTest, APackagedProgramStartsSandboxedWhereverItIsInstalled) {
  PELK_NEED_SANDBOX();
  write_script(dir.path / "runtime/pelk-fake-sh", "#!/bin/sh\nexec /bin/sh \"$@\"\n");
  prepend_path(dir.path / "runtime");
  const fs::path home = dir.path / "home";
  struct Layout {
    std::string what;
    fs::path link;  // the program detection finds
    fs::path pkg;   // the package it links to
  } layouts[] = {
      {"a node_modules/.bin link under a temporary folder", dir.path / "elsewhere/node_modules/.bin/pkg_term",
       dir.path / "elsewhere/node_modules/fake-term"},
      {"an npm prefix of HOME/.local", home / ".local/bin/pkg_term", home / ".local/lib/node_modules/fake-term"},
  };
  ::setenv("HOME", home.c_str(), 1);
  int n = 0;
  for (const auto& l : layouts) {
    SCOPED_TRACE(l.what);
    write_script(l.pkg / "package.json", R"({"name":"fake-term","bin":{"pkg_term":"bin/term.js"}})");
    write_script(l.pkg / "bin/term.js",
                 "#!/usr/bin/env pelk-fake-sh\nexec /bin/sh \"$(dirname \"$(realpath \"$0\")\")/../lib/fake_term\" "
                 "\"$@\"\n");
    fs::create_directories(l.pkg / "lib");
    fs::copy_file(kFakeTerm, l.pkg / "lib/fake_term", fs::copy_options::overwrite_existing);
    fs::create_directories(l.link.parent_path());
    fs::create_symlink(fs::relative(l.pkg / "bin/term.js", l.link.parent_path()), l.link);
    std::string path = l.link.parent_path().string() + ":" + std::getenv("PATH");
    ::setenv("PATH", path.c_str(), 1);

    std::string id = hire_on("Pax" + std::to_string(++n), "pkgterm", "WRITE");
    ok("pty.open", {{"id", id}});
    ASSERT_TRUE(saw("TERM xterm-256color", id)) << out[id] << dump_json(toasts());
    EXPECT_GT(number_after("PID", id), 0);
    EXPECT_LT(number_after("PID", id), 10) << "not in a process namespace of its own";
    ok("pty.input", {{"id", id}, {"data", "ahoy\r"}});
    EXPECT_TRUE(saw("GOT ahoy", id)) << out[id];
    stop_member(*hub, id);
    ASSERT_TRUE(wait_for([&] { return ended(id); }));
  }
}

TEST_F(TerminalStartTest, AProgramThatEndsAtOnceIsAFailedStart) {
  struct Case {
    std::string what;
    std::string body;    // the program
    bool job;            // whether it was started for a job
    std::string reason;  // what the commander is told of it ("" for nothing)
  } cases[] = {
      {"a job handed back", "echo starting\necho 'Missing optional dependency fake-x64. Reinstall.' >&2\nexit 1",
       true, "fail_term ended at once (exit code: 1): Missing optional dependency fake-x64. Reinstall."},
      {"opened by the commander", "printf '\\033[31mno credentials\\033[0m\\r\\n'; exit 3", false,
       "fail_term ended at once (exit code: 3): no credentials"},
      {"ended by a signal of its own", "kill -TERM $$", false, "fail_term ended at once (signal: 15)"},
      {"ended well", "echo done; exit 0", false, ""},
      {"ended well before its job was typed", "echo 'Please log in first.'; exit 0", true,
       "fail_term ended at once (exit code: 0): Please log in first."},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    write_script(bin / "fail_term", "#!/bin/sh\n" + c.body + "\n");
    const std::string name = "Rex" + std::to_string(++n);
    std::string id = hire_on(name, "failterm", "HOST");
    events.clear();
    int64_t job = 0;
    if (c.job) job = give_job("Chart the reef", id);
    else ok("pty.open", {{"id", id}});
    ASSERT_TRUE(wait_for([&] { return ended(id); }));
    if (c.reason.empty()) {
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      for (auto& t : toasts()) EXPECT_EQ(t.find("couldn't start"), std::string::npos) << t;
      continue;
    }
    // The job goes back once, with the program's words: either from the end
    // of the terminal or, when the program ended before the job was typed,
    // from the dispatcher, which the end then follows with the words.
    const std::string handed = "Couldn't give #" + std::to_string(job) + " to " + name + ": ";
    const std::string told = c.job ? handed + c.reason : name + " couldn't start: " + c.reason + ".";
    const std::string told_after = name + " couldn't start: " + c.reason + ".";
    ASSERT_TRUE(wait_for([&] {
      for (auto& t : toasts())
        if (t == told || (c.job && t == told_after)) return true;
      return false;
    })) << dump_json(toasts());
    if (c.job) {
      int handed_back = 0;
      for (auto& t : toasts()) handed_back += t.rfind(handed, 0) == 0;
      EXPECT_EQ(handed_back, 1) << dump_json(toasts());
      Json t = todo(job);
      EXPECT_EQ(t["col"], "doing");
      EXPECT_TRUE(t["crew_id"].is_null()) << dump_json(t);
    }
    EXPECT_EQ(last_crew_state(id), "idle/rest/off watch");
  }
}

// A program that is installed but can't run says what it lacks, with the
// sandbox and without it; one that isn't there at all says so as before.
TEST_F(TerminalStartTest, AProgramThatCantRunSaysWhatItLacks) {
  write_script(bin / "nointerp", "#!/nonexistent/python9\nprint('hi')\n");
  write_script(bin / "noenvinterp", "#!/usr/bin/env no-such-python9\nprint('hi')\n");
  write_script(bin / "norun", "#!/bin/sh\necho hi\n");
  ::chmod((bin / "norun").c_str(), 0644);
  write_script(bin / "lame-sh", "#!/bin/sh\nexec /bin/sh \"$@\"\n");
  ::chmod((bin / "lame-sh").c_str(), 0644);
  write_script(bin / "lameinterp", "#!" + (bin / "lame-sh").string() + "\necho hi\n");
  const std::string b = bin.string();
  const std::pair<std::string, std::string> cases[] = {
      {"nointerp", "Couldn't start nointerp: its interpreter /nonexistent/python9 isn't there."},
      {"noenvinterp", "Couldn't start noenvinterp: its interpreter no-such-python9 isn't on the PATH."},
      {"norun", "Couldn't start norun: " + b + "/norun has no run bit (chmod +x sets it)."},
      {"lameinterp", "Couldn't start lameinterp: its interpreter " + b + "/lame-sh has no run bit (chmod +x sets it)."},
      {"nosuchprog9", "Couldn't start nosuchprog9: No such file or directory. Is it installed and on your PATH?"},
  };
  int n = 0;
  for (const char* lane : {"HOST", "WRITE"}) {
    SCOPED_TRACE(lane);
    // The edit lane runs the program in the sandbox.
    if (std::string(lane) == "WRITE") PELK_NEED_SANDBOX();
    for (const auto& [program, sentence] : cases) {
      SCOPED_TRACE(program);
      sql("INSERT INTO crew(id,name,engine,role,island_id,lane,face,created) VALUES(?1,?2,?3,'Builder',?4,?5,"
          "'gunner',1)",
          {"m" + std::to_string(++n), "Mo" + std::to_string(n), program, island, lane});
      const std::string id = "m" + std::to_string(n);
      EXPECT_EQ(refused("pty.open", {{"id", id}}), sentence);
      EXPECT_TRUE(test::sessions_of(*hub).with(id, [](const Session* s) { return !s || !s->terminal; }));
    }
  }
}

// A program that takes a moment to start and then drops whatever was typed
// before it drew its prompt, as the agent CLIs do when they take over their
// terminal.
TEST_F(TerminalStartTest, TheFirstJobWaitsUntilTheProgramReadsItsTerminal) {
  write_script(bin / "slow_term",
               "#!/bin/sh\n"
               "sleep 0.8\n"
               "stty -icanon -echo min 0 time 0; cat >/dev/null; stty icanon echo\n"
               "echo 'PROMPT>'\n"
               "while IFS= read -r line; do printf 'GOT %s\\n' \"$line\"; done\n");
  std::string id = hire_on("Slow", "slowterm", "HOST");
  int64_t job = give_job("Sound the depths", id);
  const std::string n = std::to_string(job);
  EXPECT_TRUE(saw("GOT [Job #" + n + " from the board] Sound the depths", id)) << out[id];
  EXPECT_TRUE(saw("GOT When it's done, run: pelk todo done " + n, id)) << out[id];
  EXPECT_LT(out[id].find("PROMPT>"), out[id].find("GOT [Job")) << "typed before the prompt: " << out[id];
  // Later texts go at once.
  ok("crew.say", {{"id", id}, {"text", "and report"}});
  EXPECT_TRUE(saw("GOT and report", id)) << out[id];
}

}  // namespace
}  // namespace pelk::testing
