// The shell with the real engine beside it: the main window loads the
// engine's address, and a screenshot of the screen is kept for a look.
#include "shell_harness.h"

namespace pelk::test {
namespace {

// Whether `pelk serve` announces itself within `ms`.
bool engine_announces(const fs::path& pelk, const fs::path& data, int64_t ms) {
  SpawnOptions o;
  o.argv = {pelk.string(), "serve", "--exit-with-stdin", "--port", "0", "--data", data.string()};
  o.pipe_stdin = true;
  o.pipe_stdout = true;
  auto c = spawn_process(o);
  if (!c) return false;
  fcntl(c->out_fd, F_SETFL, O_NONBLOCK);
  std::string seen;
  bool ended = false;
  eventually(
      [&] {
        char buf[512];
        ssize_t n = ::read(c->out_fd, buf, sizeof buf);
        if (n > 0) seen.append(buf, static_cast<size_t>(n));
        ended = n == 0;
        return ended || seen.find("PELK engine up: http://127.0.0.1:") != std::string::npos;
      },
      ms);
  bool up = seen.find("PELK engine up: http://127.0.0.1:") != std::string::npos;
  ::close(c->in_fd);
  ::close(c->out_fd);
  if (!eventually([&] { return ::waitpid(c->pid, nullptr, WNOHANG) == c->pid; }, kEventWaitMs)) {
    kill_process_group(c->pid, SIGKILL);
    wait_process(c->pid);
  }
  return up;
}

TEST(ShellRealEngine, MainWindowLoadsTheEnginesAddress) {
  PELK_NEED_XVFB();
  fs::path pelk = bin_folder() / "pelk";
  ASSERT_TRUE(fs::exists(pelk)) << pelk << " is not built: scripts/setup builds it";
  Desktop d;
  ASSERT_TRUE(engine_announces(pelk, d.dir / "probe-data", kEventWaitMs)) << "pelk serve didn't announce itself within 30 s";
  d.place(pelk, /*link=*/true);
  fs::create_directories(d.dir / "ui");
  spit(d.dir / "ui" / "index.html",
       "<!doctype html><html><body style='background:#123;color:#eee;font:32px sans-serif'>"
       "<h1>PELK engine page</h1><script>window.pelk && window.pelk.invoke('app_ready', {});</script></body></html>");
  d.vars["PELK_TEST_TIMINGS"] = "watchdog=5000";
  d.launch();
  auto nav = d.wait_traced("navigate ", kEventWaitMs);
  ASSERT_TRUE(nav) << d.err() << d.log();
  EXPECT_EQ(nav->event.rfind("navigate http://127.0.0.1:", 0), 0u);
  EXPECT_NE(nav->event.find("/#token="), std::string::npos);
  auto loaded = d.wait_traced("loaded http://127.0.0.1:", kEventWaitMs);
  ASSERT_TRUE(loaded) << "the engine's page did not load";
  ASSERT_TRUE(d.wait_traced("main shown", kEventWaitMs));
  std::this_thread::sleep_for(std::chrono::milliseconds(1000));
  fs::path shots = bin_folder().parent_path() / "screenshots";
  fs::create_directories(shots);
  EXPECT_TRUE(d.screenshot(shots / "shell_real_engine.png"));
  std::string tray = d.tray_name();
  d.click(tray, "Quit PELK");
  EXPECT_EQ(Desktop::wait_exit(d.shell.pid, kEventWaitMs), 0);
}

// Without the web interface the engine answers 404 at "/": instead of an empty
// window the boot page says so, names the folder, and offers its two buttons.
TEST(ShellRealEngine, AnEngineWithoutItsWebInterfaceShowsTheFailurePage) {
  PELK_NEED_XVFB();
  fs::path pelk = bin_folder() / "pelk";
  ASSERT_TRUE(fs::exists(pelk)) << pelk << " is not built: scripts/setup builds it";
  struct Case {
    const char* name;
    bool make_folder;
    std::string first;  // the first sentence
  } cases[] = {
      {"no folder", false, "The engine has no web interface to show: its folder isn't there, so it answered 404 Not Found."},
      {"empty folder", true, "The engine answered 404 Not Found where its web interface should be."},
  };
  for (const Case& c : cases) {
    Desktop d;
    d.place(pelk, /*link=*/true);
    std::string ui = (d.dir / "ui").string();
    if (c.make_folder) fs::create_directories(ui);
    d.launch();
    auto page = d.wait_traced("page ", kEventWaitMs);
    ASSERT_TRUE(page) << c.name << d.err() << d.log();
    Json shown = Desktop::json_of(*page, "page ");
    EXPECT_EQ(shown["msg"], c.first + "\n\nPELK looks for the web interface in the folder \"ui\" beside the program: " +
                                ui + "\n\nPut it there and try again, or open the log to see more.")
        << c.name;
    EXPECT_EQ(shown["err"], true) << c.name;  // the error state: "Try again" and "Open the log" show
    // Standard error gets one line: the first sentence and the folder.
    EXPECT_EQ(d.err_lines(),
              std::vector<std::string>{c.first + " PELK looks for the web interface in the folder \"ui\" beside the "
                                                 "program: " + ui})
        << c.name;
    EXPECT_TRUE(d.wait_traced("main shown", kEventWaitMs)) << c.name;
    EXPECT_FALSE(d.traced("navigate ")) << c.name;
    if (!c.make_folder) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1000));
      fs::path shots = bin_folder().parent_path() / "screenshots";
      fs::create_directories(shots);
      EXPECT_TRUE(d.screenshot(shots / "shell_no_web_interface.png"));
    }
    // The engine that had nothing to show is stopped, so "Try again" starts a new one.
    auto started = d.traced("engine started ");
    ASSERT_TRUE(started) << c.name;
    pid_t engine = std::stoi(started->event.substr(15));
    EXPECT_TRUE(eventually([&] { return ::kill(engine, 0) != 0; }, kEventWaitMs)) << c.name;
    std::string tray = d.tray_name();
    d.click(tray, "Quit PELK");
    EXPECT_EQ(Desktop::wait_exit(d.shell.pid, kEventWaitMs), 0) << c.name;
  }
}

}  // namespace
}  // namespace pelk::test
