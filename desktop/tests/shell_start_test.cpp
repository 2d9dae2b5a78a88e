// The shell starting a fake engine: its command line, the log, the reveal of
// the main window, and the reason of each way a start can fail.
#include <algorithm>
#include <functional>

#include "shell_harness.h"

namespace pelk::test {
namespace {

TEST(ShellStart, RunsTheEngineBesideItAndRevealsTheMainWindow) {
  PELK_NEED_XVFB();
  Desktop d;
  d.place_fake();
  d.launch();
  ASSERT_TRUE(d.wait_traced("navigate ", kEventWaitMs)) << d.err();
  auto splash_out = d.wait_traced("splash closed", kEventWaitMs);
  ASSERT_TRUE(splash_out) << d.err();

  // The exact command line, from the shell's own folder, with only 0-2 open.
  auto runs = d.runs();
  ASSERT_EQ(runs.size(), 1u);
  std::string data = d.data_folder().string();
  EXPECT_EQ(runs[0]["argv"], Json({(d.dir / "pelk").string(), "serve", "--exit-with-stdin", "--port", "0", "--data",
                                   data, "--ui", (d.dir / "ui").string()}));
  EXPECT_EQ(runs[0]["fds"], Json({0, 1, 2}));
  EXPECT_EQ(runs[0]["cwd"], d.dir.string());

  // The address goes to window main (the trace leaves its token out); the
  // announce line stays out of the log.
  auto nav = d.traced("navigate ");
  EXPECT_NE(nav->event.find("/#token=(hidden)"), std::string::npos) << nav->event;
  EXPECT_EQ(nav->event.rfind("navigate http://127.0.0.1:", 0), 0u);
  EXPECT_TRUE(d.traced("loaded " + nav->event.substr(9)));
  EXPECT_EQ(slurp(d.dir / "trace").find("0123456789abcdef0123456789abcdef"), std::string::npos);
  std::string log = d.log();
  EXPECT_NE(log.find("fake engine run 1 says hello\n"), std::string::npos);
  EXPECT_NE(log.find("a line with http:// but no token\n"), std::string::npos);
  EXPECT_NE(log.find("after the announce: http://127.0.0.1:"), std::string::npos);
  EXPECT_EQ(log.find("PELK engine up"), std::string::npos);
  struct stat st;
  ASSERT_EQ(::stat(d.log_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat((d.dir / "trace").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(data.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // The page asked to be shown at once; the main window waits for the splash's
  // 1.4 s, and is not left to the 20 s watchdog.
  auto splash = d.traced("splash shown");
  auto shown = d.traced("main shown");
  auto out = d.traced("splash out");
  auto reveal = d.traced("reveal");
  ASSERT_TRUE(splash && shown && out && reveal);
  if (reveal->ms - splash->ms < 1400) {
    EXPECT_GE(shown->ms - splash->ms, 1400);
    EXPECT_LT(shown->ms - splash->ms, 1400 + 10000);
  } else {
    EXPECT_LT(shown->ms - reveal->ms, 10000);  // a late app_ready shows the window at once
  }
  EXPECT_GE(splash_out->ms - out->ms, 420);
  EXPECT_EQ(d.count_traced("main shown"), 1u);
}

// A page that opens the folder picker right after app_ready: the splash still
// closes when its time comes, though the picker holds the window group's grab.
TEST(ShellStart, TheSplashClosesWhileTheFolderPickerIsOpen) {
  PELK_NEED_XVFB();
  Desktop d;
  d.place_fake();
  d.vars["FAKE_CALLS"] = R"([["app_ready", {}], ["pick_folder", {}]])";
  // The splash is due late enough that the picker is up by then, on a busy machine too.
  d.vars["PELK_TEST_TIMINGS"] = "splash=30000";
  d.launch();
  auto pickers = [&] { return lines_of(d.xdotool({"search", "--onlyvisible", "--name", "^Choose the project folder$"})); };
  ASSERT_TRUE(eventually([&] { return !pickers().empty(); }, kEventWaitMs)) << d.err();
  ASSERT_FALSE(d.traced("splash out")) << "the picker came up only after the splash was due";
  ASSERT_TRUE(d.wait_traced("splash closed", 60000)) << "the splash stayed up behind the picker";
  EXPECT_EQ(d.state("report-1.json"), "") << "the picker is still open";
  std::vector<std::string> open;
  ASSERT_TRUE(eventually([&] { return !(open = pickers()).empty(); }, kEventWaitMs)) << d.err();
  // The commander cancels: the page's call resolves with null.
  d.xdotool({"windowfocus", "--sync", open.back()});
  d.xdotool({"key", "--clearmodifiers", "Escape"});
  ASSERT_TRUE(eventually([&] { return !d.state("report-1.json").empty(); }, kEventWaitMs)) << d.err();
  Json report = parse_json(d.state("report-1.json")).value_or(Json());
  EXPECT_EQ(report, Json::parse(R"([{"cmd":"app_ready","ok":true,"value":null},
                                    {"cmd":"pick_folder","ok":true,"value":null}])"));
}

// A trace file that another hand prepared is never written: not through a
// link, not under a second name, not when others may read it.
TEST(ShellStart, TheTraceGoesOnlyToAFileOfItsOwn) {
  PELK_NEED_XVFB();
  struct Case {
    const char* name;
    std::function<void(const fs::path& trace, const fs::path& other)> prepare;
  } cases[] = {
      {"a link", [](const fs::path& t, const fs::path& o) { fs::create_symlink(o, t); }},
      {"a dangling link", [](const fs::path& t, const fs::path& o) {
         fs::remove(o);
         fs::create_symlink(o, t);
       }},
      {"a second name", [](const fs::path& t, const fs::path& o) { fs::create_hard_link(o, t); }},
      {"readable by others", [](const fs::path& t, const fs::path&) {
         spit(t, "");
         fs::permissions(t, fs::perms::owner_read | fs::perms::owner_write | fs::perms::others_read);
       }},
  };
  for (const Case& c : cases) {
    Desktop d;
    d.place_fake();
    fs::path trace = d.dir / "prepared-trace", other = d.dir / "elsewhere";
    spit(other, "");
    ::chmod(other.c_str(), 0600);
    c.prepare(trace, other);
    bool other_there = fs::exists(other);
    d.vars["PELK_SHELL_TRACE"] = trace.string();
    d.launch();
    ASSERT_TRUE(eventually([&] { return !d.state("report-1.json").empty(); }, kEventWaitMs)) << c.name << d.err();
    EXPECT_EQ(slurp(trace), "") << c.name;
    EXPECT_EQ(fs::exists(other), other_there) << c.name;
    EXPECT_EQ(slurp(other), "") << c.name;
  }
}

TEST(ShellStart, BothWindowsCarryTheProgramIcon) {
  PELK_NEED_XVFB();
  Desktop d;
  d.place_fake();
  d.launch();
  ASSERT_TRUE(d.wait_traced("splash shown", kEventWaitMs)) << d.err();
  std::vector<std::string> splash;
  ASSERT_TRUE(eventually([&] { return !(splash = d.visible_windows()).empty(); }, kEventWaitMs));
  EXPECT_EQ(d.window_icon(splash[0]), (std::pair<long, long>{104, 104}));
  ASSERT_TRUE(d.wait_traced("main shown", kEventWaitMs)) << d.err();
  ASSERT_TRUE(d.wait_traced("splash closed", kEventWaitMs)) << d.err();
  std::vector<std::string> main;
  ASSERT_TRUE(eventually([&] { return (main = d.visible_windows()).size() == 1; }, kEventWaitMs));
  EXPECT_NE(main[0], splash[0]);
  EXPECT_EQ(d.window_icon(main[0]), (std::pair<long, long>{104, 104}));
}

TEST(ShellStart, WatchdogRevealsTheBootPageWhenNoPageAsks) {
  PELK_NEED_XVFB();
  Desktop d;
  d.place_fake();
  d.vars["FAKE_PLAN"] = "silent";
  d.vars["PELK_TEST_TIMINGS"] = "watchdog=2500";
  d.launch();
  auto dog = d.wait_traced("watchdog", kEventWaitMs);
  ASSERT_TRUE(dog) << d.err();
  EXPECT_GE(dog->ms, 2500);
  EXPECT_TRUE(d.wait_traced("main shown", kEventWaitMs));
  EXPECT_FALSE(d.traced("navigate "));
}

struct FailureCase {
  const char* plan;
  const char* reason;  // the reason's start; " See <log>" follows
};

class ShellStartFailure : public ::testing::TestWithParam<FailureCase> {};

TEST_P(ShellStartFailure, ThreeAttemptsThenTheReasonWithTheLog) {
  PELK_NEED_XVFB();
  const FailureCase& c = GetParam();
  Desktop d;
  d.place_fake();
  d.vars["FAKE_PLAN"] = c.plan;
  // Room for a slow start of the fake on a busy machine: an attempt that
  // times out before the fake is up, or before its exit is seen, would fail
  // for another reason.
  d.vars["PELK_TEST_TIMINGS"] = "announce=30000,probe=5000";
  d.launch();
  auto failure = d.wait_traced("failure ", 3 * kEventWaitMs);  // three attempts
  ASSERT_TRUE(failure) << d.err();
  std::string reason = c.reason;
  if (reason.find("{}") != std::string::npos) {
    // The port is the fake engine's, which the log does not know; take it from the text.
    std::string text = Desktop::json_of(*failure, "failure ").get<std::string>();
    size_t at = text.find("port ") + 5;
    reason.replace(reason.find("{}"), 2, text.substr(at, text.find('.', at) - at));
  }
  std::string full = reason + " See " + d.log_path().string();
  EXPECT_EQ(Desktop::json_of(*failure, "failure ").get<std::string>(),
            "The engine wouldn't start.\n\n" + full + "\n\nTry again, or open the log to see why.");
  EXPECT_EQ(d.count_traced("engine started "), 3u) << d.err();
  EXPECT_EQ(d.runs().size(), 3u);
  // The shell's standard error carries the reason alone, as one line; an
  // address that isn't a URL adds its own line at each attempt.
  EXPECT_TRUE(eventually([&] { return d.err().find(full + "\n") != std::string::npos; }, kEventWaitMs)) << d.err();
  std::vector<std::string> lines = d.err_lines();
  if (std::string(c.plan) == "badurl") {
    auto bad = [](const std::string& l) { return l.rfind("bad engine url: ", 0) == 0; };
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(), bad), 3) << d.err();
    std::erase_if(lines, bad);
  }
  EXPECT_EQ(lines, std::vector<std::string>{full}) << d.err();
  // The boot page shows the text and switches to its error state; the window is revealed.
  auto page = d.wait_traced_since("page ", failure->ms);
  ASSERT_TRUE(page);
  Json state = Desktop::json_of(*page, "page ");
  EXPECT_EQ(state["msg"], Desktop::json_of(*failure, "failure "));
  EXPECT_EQ(state["err"], true);
  EXPECT_TRUE(d.wait_traced("main shown", kEventWaitMs));
  // Every attempt's engine has ended before the next began.
  for (auto& r : d.runs()) EXPECT_NE(::kill(r["pid"].get<int>(), 0), 0) << "engine " << r["pid"] << " still runs";
}

INSTANTIATE_TEST_SUITE_P(
    Reasons, ShellStartFailure,
    ::testing::Values(FailureCase{"fail", "The engine didn't come up."},
                      FailureCase{"silent", "The engine didn't come up."},
                      FailureCase{"localhost", "The engine gave an address that isn't on this machine."},
                      FailureCase{"badurl", "The engine gave an address that isn't a valid URL."},
                      FailureCase{"noanswer", "The engine never answered on port {}."},
                      FailureCase{"announce-exit", "The engine stopped right after opening port {}."}),
    [](const auto& info) {
      std::string n = info.param.plan;
      for (auto& ch : n)
        if (ch == '-') ch = '_';
      return n;
    });

// The reasons that come before any engine runs: no log to point at, the
// reason alone on standard error and on the page.
TEST(ShellStart, WhatStopsTheFirstStepsIsTheReason) {
  PELK_NEED_XVFB();
  struct Case {
    const char* name;
    std::function<void(Desktop&)> arrange;
    std::function<std::string(const Desktop&)> reason;  // the reason's start
    bool log;  // "Open the log" shows: there is a log to open
  } cases[] = {
      {"no engine beside the shell", [](Desktop& d) { fs::remove(d.dir / "pelk"); },
       [](const Desktop& d) { return "Couldn't start the engine at " + (d.dir / "pelk").string() + ": "; }, true},
      {"the data folder is a file", [](Desktop& d) { spit(d.data_folder(), "not a folder"); },
       [](const Desktop& d) { return "Can't make " + d.data_folder().string() + ": "; }, false},
      {"the log is a folder", [](Desktop& d) { fs::create_directories(d.log_path()); },
       [](const Desktop& d) { return "Can't open " + d.log_path().string() + ": "; }, false},
  };
  for (const Case& c : cases) {
    Desktop d;
    d.place_fake();
    fs::create_directories(d.data_folder().parent_path());
    c.arrange(d);
    d.launch();
    auto failure = d.wait_traced("failure ", kEventWaitMs);
    ASSERT_TRUE(failure) << c.name << d.err();
    std::string text = Desktop::json_of(*failure, "failure ").get<std::string>();
    ASSERT_TRUE(eventually([&] { return !d.err().empty() && d.err().back() == '\n'; }, kEventWaitMs)) << c.name;
    std::vector<std::string> lines = d.err_lines();
    ASSERT_EQ(lines.size(), 1u) << c.name << d.err();
    EXPECT_EQ(lines[0].rfind(c.reason(d), 0), 0u) << c.name << ": " << lines[0];
    EXPECT_GT(lines[0].size(), c.reason(d).size()) << c.name << ": the system's words follow";
    EXPECT_EQ(text, "The engine wouldn't start.\n\n" + lines[0] + "\n\nTry again, or open the log to see why.")
        << c.name;
    EXPECT_TRUE(d.runs().empty()) << c.name;
    EXPECT_TRUE(d.wait_traced("main shown", kEventWaitMs)) << c.name;
    auto page = d.wait_traced("page ", kEventWaitMs);
    ASSERT_TRUE(page) << c.name;
    EXPECT_EQ(Desktop::json_of(*page, "page ")["err"], true) << c.name;
    EXPECT_EQ(Desktop::json_of(*page, "page ")["log"], c.log) << c.name;
  }
}

TEST(ShellStart, WithoutASplashTheMainWindowIsVisibleAtOnce) {
  PELK_NEED_XVFB();
  Desktop d;
  d.place_fake();
  d.vars["PELK_TEST_NO_SPLASH"] = "1";
  d.vars["PELK_TEST_TIMINGS"] = "splash=30000";  // a wait for a splash would be long
  d.launch();
  auto reveal = d.wait_traced("reveal", kEventWaitMs);
  ASSERT_TRUE(reveal) << d.err();
  auto first = d.traced("main shown");
  ASSERT_TRUE(first);
  EXPECT_LT(first->ms, reveal->ms);  // shown when it was created
  auto again = d.wait_traced("main shown", kEventWaitMs, 1);
  ASSERT_TRUE(again);
  EXPECT_LT(again->ms - reveal->ms, 15000);  // no wait for a splash
  EXPECT_FALSE(d.traced("splash"));
}

TEST(ShellStart, FatalErrorsOfEachAttemptLandInTheLog) {
  PELK_NEED_XVFB();
  Desktop d;
  d.place_fake();
  d.vars["FAKE_PLAN"] = "fail";
  d.vars["PELK_TEST_TIMINGS"] = "announce=60000";  // a wait for the announce would be long
  d.launch();
  ASSERT_TRUE(d.wait_traced("failure ", kEventWaitMs)) << d.err();
  std::string log = d.log();
  for (int run = 1; run <= 3; ++run)
    EXPECT_NE(log.find("Error: the fake engine can't start (run " + std::to_string(run) + ")\n"), std::string::npos)
        << log;
  // An exit before the announce fails at once, not after the 60 s wait.
  EXPECT_LT(d.traced("failure ")->ms - d.traced("start")->ms, 50000);
  // A picture of the failure page, for a look.
  ASSERT_TRUE(d.wait_traced("page ", kEventWaitMs));
  ASSERT_TRUE(d.wait_traced("splash closed", kEventWaitMs));
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  fs::path shots = bin_folder().parent_path() / "screenshots";
  fs::create_directories(shots);
  EXPECT_TRUE(d.screenshot(shots / "shell_failure_page.png"));
  // The boot page's "Open the log" is allowed for the shell's own page.
  d.press_keys({"Tab", "Tab", "Return"});
  EXPECT_TRUE(eventually([&] { return d.state("browser").find("engine.log") != std::string::npos; }, kEventWaitMs));
}

}  // namespace
}  // namespace pelk::test
