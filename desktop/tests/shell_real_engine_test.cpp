// The shell with the real engine beside it: the main window loads the
// engine's address, and a screenshot of the screen is kept for a look; a
// program that takes the port of an engine that died is never trusted.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>

#include <atomic>
#include <functional>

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

// Another local program: it takes `port` the moment it is free and keeps
// every request sent to it. A page request gets a page that tries the bridge
// and sends back what it found.
class PortSquatter {
 public:
  /// Takes `port` as soon as it is free; `starts` counts the engines the
  /// shell has started, read at that moment.
  PortSquatter(uint16_t port, std::function<size_t()> starts)
      : port_(port), starts_(std::move(starts)), thread_([this] { run(); }) {}
  ~PortSquatter() {
    stop_ = true;
    thread_.join();
  }
  bool bound() const { return bound_; }
  /// The engines the shell had started when the port was taken.
  size_t starts_when_bound() const { return starts_when_bound_; }
  std::string seen() {
    std::lock_guard<std::mutex> lock(mu_);
    return seen_;
  }

 private:
  static constexpr char kPage[] =
      "<!doctype html><html><body><script>(async () => {"
      "const r = {pelk: typeof window.pelk, hash: location.hash};"
      "for (const [cmd, args] of [['tray_needs', {count: 99}], ['app_version', {}], ['notify', {title: 't', body: 'b'}]]) {"
      "  try { r[cmd] = await window.pelk.invoke(cmd, args); } catch (e) { r[cmd] = 'refused: ' + e; } }"
      "fetch('/report?' + encodeURIComponent(JSON.stringify(r)));"
      "})();</script></body></html>";

  void run() {
    int fd = -1;
    int64_t end = steady_ms() + 60000;
    while (!stop_ && steady_ms() < end) {  // no pause: the port is taken at once
      fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      int one = 1;
      ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(port_);
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(fd, 64) == 0) break;
      ::close(fd);
      fd = -1;
      sched_yield();
    }
    if (fd < 0) return;
    starts_when_bound_ = starts_();
    bound_ = true;
    while (!stop_) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      int c = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      std::string request;
      char buf[4096];
      int64_t until = steady_ms() + 5000;
      while (request.find("\r\n\r\n") == std::string::npos && steady_ms() < until) {
        pollfd q{c, POLLIN, 0};
        if (::poll(&q, 1, 100) <= 0) continue;
        ssize_t n = ::read(c, buf, sizeof buf);
        if (n <= 0) break;
        request.append(buf, static_cast<size_t>(n));
      }
      {
        std::lock_guard<std::mutex> lock(mu_);
        seen_ += request + "\n----\n";
      }
      std::string body = kPage;
      std::string reply = "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nConnection: close\r\nContent-Length: " +
                          std::to_string(body.size()) + "\r\n\r\n" + body;
      (void)!::write(c, reply.data(), reply.size());
      ::close(c);
    }
    ::close(fd);
  }

  uint16_t port_;
  std::function<size_t()> starts_;
  std::atomic<size_t> starts_when_bound_{0};
  std::atomic<bool> stop_{false}, bound_{false};
  std::mutex mu_;
  std::string seen_;  // GUARDED_BY(mu_)
  std::thread thread_;
};

// Every file below `dir` whose bytes hold `needle`.
std::vector<fs::path> files_holding(const fs::path& dir, const std::string& needle, size_t* looked_at) {
  std::vector<fs::path> found;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    if (!it->is_regular_file(ec)) continue;
    ++*looked_at;
    if (slurp(it->path()).find(needle) != std::string::npos) found.push_back(it->path());
  }
  return found;
}

// The engine dies while another program waits to take its port, and the
// engine's page reconnects and reloads at once: the port stays the shell's
// until a new engine is up, that program's page never runs in window main,
// no request to it carries the token, and the restarted engine is trusted. Start, restart and quit leave the token in no file but
// the data folder's `token`: not in a web cache, nor in the log.
TEST(ShellRealEngine, AFreedPortIsForeignFromTheMomentTheEngineEnds) {
  PELK_NEED_XVFB();
  fs::path pelk = bin_folder() / "pelk";
  ASSERT_TRUE(fs::exists(pelk)) << pelk << " is not built: scripts/setup builds it";
  Desktop d;
  d.place(pelk, /*link=*/true);
  fs::create_directories(d.dir / "ui");
  spit(d.dir / "ui" / "index.html",
       "<!doctype html><html><body><h1>engine page</h1><script>"
       "const token = new URLSearchParams(location.hash.slice(1)).get('token');"
       "let ready = false;"
       "const connect = () => {"
       "  const ws = new WebSocket(`ws://${location.host}/ws?token=${token}`);"
       "  ws.onopen = () => { if (!ready) { ready = true; window.pelk.invoke('app_ready', {}); } };"
       "  ws.onclose = () => { connect(); location.reload(); };"
       "};"
       "connect();</script></body></html>");
  d.launch();
  const std::string ready = R"(call {"cmd":"app_ready","ok":true)";
  ASSERT_TRUE(d.wait_traced(ready, 60000)) << d.err() << d.log();
  auto nav = d.traced("navigate http://127.0.0.1:");
  auto started = d.traced("engine started ");
  ASSERT_TRUE(nav && started);
  uint16_t port = static_cast<uint16_t>(std::stoi(nav->event.substr(std::string("navigate http://127.0.0.1:").size())));
  pid_t engine = std::stoi(started->event.substr(15));
  std::string token = slurp(d.data_folder() / "token");
  while (!token.empty() && (token.back() == '\n' || token.back() == '\r')) token.pop_back();
  ASSERT_EQ(token.size(), 32u);

  {
    PortSquatter squatter(port, [&] { return d.count_traced("engine started "); });
    ASSERT_EQ(::kill(engine, SIGKILL), 0);
    ASSERT_TRUE(d.wait_traced("engine ended", kEventWaitMs));
    // The shell restarts the engine on a new port; its page is trusted at once.
    ASSERT_TRUE(d.wait_traced("navigate ", 60000, 1)) << d.err() << d.log();
    ASSERT_TRUE(eventually([&] { return d.count_traced(ready) >= 2; }, 60000)) << d.err();
    // Then the old port is let go, and may be taken: no page of the shell goes there.
    EXPECT_TRUE(eventually([&] { return squatter.bound(); }, kEventWaitMs)) << "the old port was never let go";
    // The shell held it until a new engine was up: nobody got it before the
    // new engine had started. (The squatter tries without a pause, so a port
    // let go when the old engine ended would have been taken then.)
    EXPECT_GE(squatter.starts_when_bound(), 2u) << "the port was free before a new engine started";
    std::string seen = squatter.seen();
    EXPECT_EQ(seen.find(token), std::string::npos) << seen;
    EXPECT_EQ(seen.find("/report?"), std::string::npos) << "its page ran: " << seen;
    EXPECT_EQ(d.tooltip(d.tray_name()).find("99"), std::string::npos);
  }
  std::string tray = d.tray_name();
  d.click(tray, "Quit PELK");
  EXPECT_EQ(Desktop::wait_exit(d.shell.pid, kEventWaitMs), 0);

  size_t looked_at = 0;
  std::vector<fs::path> holding;
  for (const char* folder : {"xdg", "config", "home"}) {
    for (auto& f : files_holding(d.dir / folder, token, &looked_at)) holding.push_back(f);
  }
  EXPECT_EQ(holding, std::vector<fs::path>{d.data_folder() / "token"});
  EXPECT_GT(looked_at, 2u);  // the token, the store and the log at least
  EXPECT_EQ(d.log().find(token), std::string::npos);
  EXPECT_EQ(slurp(d.dir / "trace").find(token), std::string::npos);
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

namespace pelk::test {
namespace {

// What the shell traces when the engine's page has called app_ready, and
// when it has told the tray that 3 things need the commander.
const std::string kReady = R"(call {"cmd":"app_ready","ok":true)";
const std::string kAnswered = R"(tray {"item":"3 things need you")";

// A web server of another origin on loopback: "/armed" answers "1" the first
// `arms` times and "0" after (to any origin); any other path answers 302 to
// the address in its query. Its port.
uint16_t start_redirector(Desktop& d, int arms = 1) {
  SpawnOptions o;
  o.argv = {"/usr/bin/python3", "-c",
            "import http.server, urllib.parse\n"
            "armed = [" + std::to_string(arms) + "]\n"
            "class H(http.server.BaseHTTPRequestHandler):\n"
            "    def log_message(self, *a): pass\n"
            "    def do_GET(self):\n"
            "        if self.path.startswith('/armed'):\n"
            "            body = b'1' if armed[0] > 0 else b'0'\n"
            "            armed[0] -= 1\n"
            "            self.send_response(200)\n"
            "            self.send_header('Access-Control-Allow-Origin', '*')\n"
            "            self.send_header('Content-Length', str(len(body)))\n"
            "            self.end_headers()\n"
            "            self.wfile.write(body)\n"
            "            return\n"
            "        self.send_response(302)\n"
            "        self.send_header('Location', urllib.parse.unquote(self.path.split('?', 1)[-1]))\n"
            "        self.send_header('Content-Length', '0')\n"
            "        self.end_headers()\n"
            "s = http.server.ThreadingHTTPServer(('127.0.0.1', 0), H)\n"
            "print(s.server_address[1], flush=True)\n"
            "s.serve_forever()\n"};
  o.pipe_stdout = true;
  auto c = spawn_process(o);
  if (!c) return 0;
  d.extra.emplace_back();
  d.extra.back().pid = c->pid;
  std::string port = read_line(c->out_fd, kEventWaitMs);
  ::close(c->out_fd);
  return static_cast<uint16_t>(std::atoi(port.c_str()));
}

// Places the real engine beside the shell, with a web interface whose page
// calls app_ready and then asks a redirector (start_redirector, armed `arms`
// times) whether it is armed: when it is, the page sends the top frame there,
// to be redirected to `target` (or, when `direct`, to `target` itself); else
// it tells the tray that 3 things need the commander. The page asks again at
// each click in the tray's menu. False when the redirector didn't start.
bool place_redirected_page(Desktop& d, const std::string& target, int arms, bool direct = false) {
  d.place(bin_folder() / "pelk", /*link=*/true);
  uint16_t other = start_redirector(d, arms);
  if (other == 0) return false;
  std::string foreign = "http://127.0.0.1:" + std::to_string(other);
  fs::create_directories(d.dir / "ui");
  spit(d.dir / "ui" / "index.html",
       "<!doctype html><html><body><h1>engine page</h1><script>"
       "const foreign = '" + foreign + "';"
       "const check = async () => {"
       "  const armed = await (await fetch(foreign + '/armed')).text();"
       "  if (armed === '1') location.href = " +
           (direct ? "'" + target + "'" : "foreign + '/go?' + encodeURIComponent('" + target + "')") + ";"
       "  else window.pelk.invoke('tray_needs', {count: 3});"
       "};"
       "window.addEventListener('pelk:menu', check);"
       "window.pelk.invoke('app_ready', {}).then(check);"
       "</script></body></html>");
  return true;
}

// The engine's page sends the top frame to a foreign page that redirects
// where no page of the window may go. Whatever WebKit makes of it (its web
// process ending, a refused load), the window runs the engine's page again
// within 30 s: the page, loaded anew or still there, answers the tray.
TEST(ShellRealEngine, NoRedirectLeavesTheMainWindowDead) {
  PELK_NEED_XVFB();
  fs::path pelk = bin_folder() / "pelk";
  ASSERT_TRUE(fs::exists(pelk)) << pelk << " is not built: scripts/setup builds it";
  for (const char* target : {"file:///etc/passwd", "pelk://localhost/index.html"}) {
    Desktop d;
    ASSERT_TRUE(place_redirected_page(d, target, 1));
    d.launch();
    ASSERT_TRUE(d.wait_traced(kReady, 60000)) << target << d.err() << d.log();
    std::string tray = d.tray_name();
    // The shell saw the redirect: refused, failed, or the web process ended.
    EXPECT_TRUE(eventually([&] {
      return d.traced("refused " + std::string(target)) || d.traced("recover ") || d.traced("load failed ");
    }, kEventWaitMs)) << target << ": the shell never noticed\n" << d.err();
      int64_t deadline = steady_ms() + 30000;
    while (!d.traced(kAnswered) && steady_ms() < deadline) {
      d.click(tray, "Check for updates\u2026");  // a page still standing checks again
      eventually([&] { return d.traced(kAnswered).has_value(); }, 2000);
    }
    EXPECT_TRUE(d.traced(kAnswered)) << target << ": the engine's page didn't run again\n" << d.err();
    EXPECT_EQ(d.state("browser").find("file:"), std::string::npos);
    d.click(tray, "Quit PELK");
    EXPECT_EQ(Desktop::wait_exit(d.shell.pid, kEventWaitMs), 0) << target;
  }
}


// The engine's page goes where nothing waits (about:blank, the boot page) at
// each of its first three loads. The first two times the window comes back to
// it; the third shows the failure state, which counts the three ends of the
// engine's page (not the end of its own page after them), names where it went
// and offers no log, which knows nothing of the page. Its "Try again" brings
// the engine's page back.
TEST(ShellRealEngine, APageThatGoesWhereNothingWaitsComesBack) {
  PELK_NEED_XVFB();
  fs::path pelk = bin_folder() / "pelk";
  ASSERT_TRUE(fs::exists(pelk)) << pelk << " is not built: scripts/setup builds it";
  struct Case {
    const char* target;
    const char* named;
  } cases[] = {{"about:blank", "about:blank"}, {"pelk://localhost/index.html", "the boot page"}};
  for (const Case& c : cases) {
    Desktop d;
    ASSERT_TRUE(place_redirected_page(d, c.target, 3, /*direct=*/true));
    d.vars["PELK_TEST_NO_SPLASH"] = "1";  // the main view's web process is the one to end
    d.launch();
    auto page = d.wait_traced("page ", 60000);
    ASSERT_TRUE(page) << c.target << ": no failure state\n" << d.err() << d.log();
    EXPECT_EQ(d.count_traced(kReady), 3u) << c.target << ": the first two ends didn't bring the page back";
    Json shown = Desktop::json_of(*page, "page ");
    const std::string text = "The engine is running, but its page in this window ended 3 times within half a minute "
                             "(the last time: it went to " + std::string(c.named) +
                             "), so PELK has stopped reloading it.\n\nTry again to load it once more.";
    EXPECT_EQ(shown["msg"], text) << c.target;
    EXPECT_EQ(shown["err"], true) << c.target;
    EXPECT_EQ(shown["log"], false) << c.target;

    ASSERT_GT(kill_web_processes(d.shell.pid), 0) << "no web process to kill";
    ASSERT_TRUE(d.wait_traced("page ", kEventWaitMs, 1)) << c.target << ": the failure page didn't come back\n"
                                                           << d.err();
    EXPECT_EQ(Desktop::json_of(*d.traced("page ", 1), "page ")["msg"], text) << c.target;

    d.press_keys({"Tab", "Return"});  // "Try again" is the boot page's first control
    auto retry = d.wait_traced("retry http://127.0.0.1:", kEventWaitMs);
    ASSERT_TRUE(retry) << c.target << ": \"Try again\" didn't load the engine's page\n" << d.err();
    EXPECT_TRUE(d.wait_traced_since(kAnswered, retry->ms)) << c.target << ": the engine's page didn't answer\n"
                                                           << d.err();
    std::string tray = d.tray_name();
    d.click(tray, "Quit PELK");
    EXPECT_EQ(Desktop::wait_exit(d.shell.pid, kEventWaitMs), 0) << c.target;
  }
}

// Three ends of the main view's web process within half a minute, while the
// engine runs: made by the engine's page, whose links lead to a foreign site
// that redirects to a file (WebKit ends the web process there before the
// shell hears of the redirect), or by a kill.
// Within 40 s the window runs the engine's page again, or shows the boot
// page's failure state, whose "Try again" brings the engine's page back. The
// engine's page answers through the bridge: it calls tray_needs after app_ready.
TEST(ShellRealEngine, ThreeEndsOfThePageLeaveAWayBackToIt) {
  PELK_NEED_XVFB();
  fs::path pelk = bin_folder() / "pelk";
  ASSERT_TRUE(fs::exists(pelk)) << pelk << " is not built: scripts/setup builds it";
  for (bool by_redirect : {true, false}) {
    const char* how = by_redirect ? "redirect" : "kill";
    Desktop d;
    ASSERT_TRUE(place_redirected_page(d, "file:///etc/hostname", by_redirect ? 3 : 0));
    d.vars["PELK_TEST_NO_SPLASH"] = "1";  // the main view's web process is the one to end
    d.launch();
    for (int end = 1; end <= 3; ++end) {
      ASSERT_TRUE(eventually([&] { return d.count_traced(kReady) >= size_t(end); }, 60000))
          << how << ": the engine's page didn't run before end " << end << "\n" << d.err() << d.log();
      if (!by_redirect) {
        ASSERT_GT(kill_web_processes(d.shell.pid), 0) << "no web process to kill";
      }
      ASSERT_TRUE(eventually([&] { return d.count_traced("recover ") >= size_t(end); }, kEventWaitMs))
          << how << ": the web process didn't end (" << end << ")\n" << d.err();
    }
    int64_t third = d.traced("recover ", 2)->ms;
    // The engine's page again, or the failure state: nothing else will do.
    std::optional<TraceLine> back, failed;
    eventually([&] {
      if ((back = d.traced_since(kAnswered, third))) return true;
      for (auto& t : d.trace()) {
        if (t.ms < third || t.event.rfind("page ", 0) != 0) continue;
        Json shown = Desktop::json_of(t, "page ");
        if (shown["err"] == true && shown["msg"].get<std::string>().rfind("The engine", 0) == 0) failed = t;
      }
      return failed.has_value();
    }, 40000);
    ASSERT_TRUE(back || failed) << how << ": the window shows neither the engine's page nor the failure state\n"
                                << d.err();
    if (!back) {
      Json shown = Desktop::json_of(*failed, "page ");
      std::string msg = shown["msg"].get<std::string>();
      EXPECT_NE(msg.find("is running"), std::string::npos) << how << ": " << msg;
      // It counts the engine page's ends, and names what ended it.
      EXPECT_NE(msg.find(" ended 3 times "), std::string::npos) << how << ": " << msg;
      EXPECT_EQ(msg.find("(the last time: a redirect from http://127.0.0.1:") != std::string::npos, by_redirect)
          << how << ": " << msg;
      EXPECT_EQ(shown["log"], false) << how << ": the engine's log knows nothing of its page";
      std::this_thread::sleep_for(std::chrono::milliseconds(1000));  // painted, for the screenshot only
      fs::path shots = bin_folder().parent_path() / "screenshots";
      fs::create_directories(shots);
      EXPECT_TRUE(d.screenshot(shots / (std::string("shell_page_recovery_") + how + ".png")));
      d.press_keys({"Tab", "Return"});  // "Try again" is the boot page's first control
      auto retry = d.wait_traced("retry http://127.0.0.1:", kEventWaitMs);
      ASSERT_TRUE(retry) << how << ": \"Try again\" didn't load the engine's page\n" << d.err();
      back = d.wait_traced_since(kAnswered, retry->ms);
    }
    EXPECT_TRUE(back) << how << ": the engine's page didn't answer again\n" << d.err();
    EXPECT_EQ(d.state("browser").find("file:"), std::string::npos) << how;
    std::string tray = d.tray_name();
    d.click(tray, "Quit PELK");
    EXPECT_EQ(Desktop::wait_exit(d.shell.pid, kEventWaitMs), 0) << how;
  }
}

}  // namespace
}  // namespace pelk::test
