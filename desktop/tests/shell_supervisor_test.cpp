// The supervisor over the life of the engine: restarts and giving up, the
// retry from the boot page, stopping on quit, and the single instance.
#include "shell_harness.h"

namespace pelk::test {
namespace {

TEST(ShellSupervisor, RestartsThreeTimesThenGivesUpAndShowsTheHiddenWindow) {
  PELK_NEED_XVFB();
  Desktop d;
  d.place_fake();
  d.vars["FAKE_PLAN"] = "serve,serve-die";
  d.vars["FAKE_DIE_MS"] = "600";
  d.vars["PELK_TEST_TIMINGS"] = "watch=150";
  d.launch();
  ASSERT_TRUE(d.wait_traced("main shown", kEventWaitMs)) << d.err();
  // The commander hides the window from the tray; the first engine then falls over.
  std::string tray = d.tray_name();
  ASSERT_FALSE(tray.empty());
  d.click(tray, "Show / hide");
  ASSERT_TRUE(d.wait_traced("main hidden", kEventWaitMs));
  ::kill(d.runs()[0]["pid"].get<int>(), SIGKILL);

  auto failure = d.wait_traced("failure ", kEventWaitMs);
  ASSERT_TRUE(failure) << d.err();
  EXPECT_EQ(Desktop::json_of(*failure, "failure "),
            "The engine keeps stopping (exit code: 3), 3 times in five minutes, so PELK has stopped restarting it."
            "\n\nTry again, or open the log to see why.");
  EXPECT_EQ(d.runs().size(), 4u);
  std::string log = d.log();
  size_t at = 0;
  const char* statuses[] = {"signal: 9", "exit code: 3", "exit code: 3", "exit code: 3"};
  for (int n = 0; n < 4; ++n) {
    std::string line = "[shell] the engine stopped by itself (" + std::string(statuses[n]) + "); " +
                       std::to_string(n) + " restart(s) in the last 5 minutes\n";
    size_t found = log.find(line, at);
    ASSERT_NE(found, std::string::npos) << line << "in\n" << log;
    at = found + line.size();
  }
  // The engine's last words come before the shell's line about them.
  EXPECT_LT(log.find("fake engine run 4 falls over"), log.rfind("[shell]"));

  // The window was sent back to the boot page, which shows the text once loaded.
  auto page = d.wait_traced_since("page ", failure->ms);
  ASSERT_TRUE(page);
  EXPECT_EQ(Desktop::json_of(*page, "page ")["msg"], Desktop::json_of(*failure, "failure "));
  EXPECT_EQ(Desktop::json_of(*page, "page ")["err"], true);
  auto shown = d.wait_traced("main shown", kEventWaitMs, 1);
  EXPECT_TRUE(shown) << "the hidden main window was not shown with the failure";

  // "Try again" starts the engine; when it stops again the shell gives up at once.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  d.press_keys({"Tab", "Return"});  // "Try again" is the boot page's first control
  ASSERT_TRUE(eventually([&] { return d.runs().size() == 5; }, kEventWaitMs)) << "Try again started nothing";
  ASSERT_TRUE(d.wait_traced("failure ", kEventWaitMs, 1));
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_EQ(d.runs().size(), 5u);
}

// In both states where nothing will start by itself, the engine's failure
// outlives the end of the window's web process: the page comes back with the
// failure's text and both buttons (not the boot page waiting for nothing), and
// its "Try again" starts the engine, whose page then shows.
TEST(ShellSupervisor, AFailureOutlivesTheEndOfItsPage) {
  PELK_NEED_XVFB();
  struct Case {
    const char* name;
    const char* plan;
    const char* text;  // the failure text's start
  } cases[] = {
      {"wouldn't start", "fail,fail,fail,serve", "The engine wouldn't start."},
      {"given up", "serve,serve-die,serve-die,serve-die,serve", "The engine keeps stopping (exit code: 3)"},
  };
  const std::string ready = R"(call {"cmd":"app_ready","ok":true)";
  for (const Case& c : cases) {
    Desktop d;
    d.place_fake();
    d.vars["FAKE_PLAN"] = c.plan;
    d.vars["FAKE_DIE_MS"] = "600";
    d.vars["PELK_TEST_TIMINGS"] = "watch=150";
    d.vars["PELK_TEST_NO_SPLASH"] = "1";  // the main view's web process is the one to end
    d.launch();
    if (std::string(c.name) == "given up") {
      ASSERT_TRUE(d.wait_traced(ready, kEventWaitMs)) << c.name << d.err();
      ::kill(d.runs()[0]["pid"].get<int>(), SIGKILL);
    }
    auto shows_failure = [&](size_t pages_before) -> std::optional<Json> {
      std::optional<Json> shown;
      eventually([&] {
        if (d.count_traced("page ") <= pages_before) return false;
        shown = Desktop::json_of(*d.traced("page ", static_cast<int>(d.count_traced("page ")) - 1), "page ");
        return true;
      }, 3 * kEventWaitMs);
      return shown;
    };
    auto first = shows_failure(0);
    ASSERT_TRUE(first) << c.name << d.err();
    std::string text = (*first)["msg"].get<std::string>();
    ASSERT_EQ(text.rfind(c.text, 0), 0u) << c.name << ": " << text;
    size_t runs = d.runs().size();

    size_t pages = d.count_traced("page ");
    ASSERT_GT(kill_web_processes(d.shell.pid), 0) << c.name << ": no web process to kill";
    auto again = shows_failure(pages);
    ASSERT_TRUE(again) << c.name << ": the failure didn't come back\n" << d.err();
    EXPECT_EQ((*again)["msg"], text) << c.name;
    EXPECT_EQ((*again)["err"], true) << c.name;
    EXPECT_EQ((*again)["log"], true) << c.name;
    EXPECT_EQ(d.runs().size(), runs) << c.name << ": nothing starts by itself";

    int64_t pressed = d.trace().back().ms;
    d.press_keys({"Tab", "Return"});  // "Try again" is the boot page's first control
    EXPECT_TRUE(eventually([&] { return d.runs().size() == runs + 1; })) << c.name << ": Try again started nothing";
    EXPECT_TRUE(d.wait_traced_since(ready, pressed)) << c.name << ": the engine's page didn't show\n" << d.err();
    std::string tray = d.tray_name();
    d.click(tray, "Quit PELK");
    EXPECT_EQ(Desktop::wait_exit(d.shell.pid, kEventWaitMs), 0) << c.name;
  }
}

TEST(ShellSupervisor, QuitFromTheTrayClosesTheLifeline) {
  PELK_NEED_XVFB();
  Desktop d;
  d.place_fake();
  d.launch();
  ASSERT_TRUE(d.wait_traced("navigate ", kEventWaitMs)) << d.err();
  std::string tray = d.tray_name();
  ASSERT_FALSE(tray.empty());
  d.click(tray, "Quit PELK");
  EXPECT_EQ(Desktop::wait_exit(d.shell.pid, kEventWaitMs), 0);
  EXPECT_NE(d.state("events").find("1 eof\n"), std::string::npos) << d.state("events");
  EXPECT_FALSE(d.traced("engine killed"));
  // Stopped by the shell, not by itself: no restart line.
  EXPECT_EQ(d.log().find("[shell]"), std::string::npos);
}

TEST(ShellSupervisor, ClosingTheLastWindowStopsTheEngine) {
  PELK_NEED_XVFB();
  Desktop d;
  d.place_fake();
  d.vars["FAKE_CALLS"] = R"([["app_ready", {}], ["plugin:window|close", {}]])";
  d.launch();
  EXPECT_EQ(Desktop::wait_exit(d.shell.pid, kEventWaitMs), 0) << d.err();
  EXPECT_TRUE(d.traced("main destroyed"));
  EXPECT_NE(d.state("events").find("1 eof\n"), std::string::npos) << d.state("events");
}

TEST(ShellSupervisor, AMissingLogSkipsTheRestartLineAndIsMadeAgain) {
  PELK_NEED_XVFB();
  Desktop d;
  d.place_fake();
  d.vars["PELK_TEST_TIMINGS"] = "watch=150";
  d.launch();
  ASSERT_TRUE(d.wait_traced("navigate ", kEventWaitMs)) << d.err();
  fs::remove(d.log_path());
  ::kill(d.runs()[0]["pid"].get<int>(), SIGKILL);
  ASSERT_TRUE(d.wait_traced("navigate ", kEventWaitMs, 1)) << d.err();
  std::string log = d.log();
  EXPECT_EQ(log.find("[shell]"), std::string::npos) << log;
  EXPECT_NE(log.find("fake engine run 2 says hello"), std::string::npos) << log;
  EXPECT_EQ(d.runs().size(), 2u);
}

TEST(ShellSupervisor, AShellThatDiesTakesTheLifelineWithIt) {
  PELK_NEED_XVFB();
  Desktop d;
  d.place_fake();
  d.launch();
  ASSERT_TRUE(d.wait_traced("loaded http://127.0.0.1:", kEventWaitMs)) << d.err();
  // No other child of the shell (the web views' processes among them) holds the lifeline.
  ::kill(d.shell.pid, SIGKILL);
  EXPECT_EQ(Desktop::wait_exit(d.shell.pid, kEventWaitMs), 128 + SIGKILL);
  EXPECT_TRUE(eventually([&] { return d.state("events").find("1 eof\n") != std::string::npos; }, kEventWaitMs))
      << d.state("events");
}

TEST(ShellSupervisor, AnEngineThatIgnoresItsLifelineIsEnded) {
  PELK_NEED_XVFB();
  Desktop d;
  d.place_fake();
  d.vars["FAKE_PLAN"] = "serve-deaf";
  d.vars["PELK_TEST_TIMINGS"] = "stop=700";
  d.launch();
  ASSERT_TRUE(d.wait_traced("navigate ", kEventWaitMs)) << d.err();
  std::string tray = d.tray_name();
  d.click(tray, "Quit PELK");
  EXPECT_EQ(Desktop::wait_exit(d.shell.pid, kEventWaitMs), 0);
  auto stop = d.traced("stop"), killed = d.traced("engine killed");
  ASSERT_TRUE(stop && killed);
  EXPECT_GE(killed->ms - stop->ms, 700);
  EXPECT_NE(d.state("events").find("1 eof\n"), std::string::npos);
  EXPECT_NE(::kill(d.runs()[0]["pid"].get<int>(), 0), 0);
}

TEST(ShellSupervisor, ASecondLaunchBringsTheMainWindowForward) {
  PELK_NEED_XVFB();
  Desktop d;
  d.place_fake();
  d.launch();
  ASSERT_TRUE(d.wait_traced("main shown", kEventWaitMs)) << d.err();
  std::string tray = d.tray_name();
  d.click(tray, "Show / hide");
  ASSERT_TRUE(d.wait_traced("main hidden", kEventWaitMs));
  pid_t second = d.launch_again();
  EXPECT_EQ(Desktop::wait_exit(second, kEventWaitMs), 0);
  EXPECT_TRUE(d.wait_traced("second instance", kEventWaitMs));
  EXPECT_TRUE(d.wait_traced("main shown", kEventWaitMs, 1));
  EXPECT_EQ(d.runs().size(), 1u);  // one engine only
}

}  // namespace
}  // namespace pelk::test
