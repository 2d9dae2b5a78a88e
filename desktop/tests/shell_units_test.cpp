// The shell's small rules that need no window: addresses, texts, links,
// truncation, restart stamps and the test timings.
#include <gtest/gtest.h>

#include "shell/engine_address.h"
#include "shell/engine_page_check.h"
#include "shell/engine_supervisor.h"
#include "shell/failure_page.h"
#include "shell/navigation.h"
#include "shell/page_commands.h"
#include "shell/page_recovery.h"
#include "shell/timings.h"
#include "shell/tray.h"

namespace pelk {
namespace {

TEST(ShellUnits, AnnouncedAddress) {
  EXPECT_EQ(announced_address("PELK engine up: http://127.0.0.1:4000/#token=abc \r"),
            "http://127.0.0.1:4000/#token=abc");
  EXPECT_EQ(announced_address("x http://a http://b#token=1"), "http://a http://b#token=1");
  EXPECT_FALSE(announced_address("PELK engine up: http://127.0.0.1:4000/"));
  EXPECT_FALSE(announced_address("#token=abc without an address"));
  EXPECT_FALSE(announced_address("https://127.0.0.1:4000/#token=abc"));
}

TEST(ShellUnits, LocalEnginePort) {
  struct Case {
    const char* address;
    std::optional<uint16_t> port;
  } cases[] = {
      {"http://127.0.0.1:4000/#token=x", 4000},
      {"http://127.0.0.1:65535", 65535},
      {"http://127.0.0.1:+80/#token=x", 80},
      {"http://127.0.0.1:0/", 0},
      {"http://127.0.0.1:65536/", std::nullopt},
      {"http://127.0.0.1:/#token=x", std::nullopt},
      {"http://127.0.0.1:80a/", std::nullopt},
      {"http://127.0.0.1:-80/", std::nullopt},
      {"http://localhost:80/#token=x", std::nullopt},
      {"http://127.0.0.10:80/", std::nullopt},
      {"https://127.0.0.1:80/", std::nullopt},
  };
  // Each case is checked on its own, and the address goes into the failure message so a bad case
  // can be told apart from the rest.
  for (const Case& c : cases) EXPECT_EQ(local_engine_port(c.address), c.port) << c.address;
  // The sign passes the check but not the URL parser: such an attempt fails.
  EXPECT_FALSE(parse_url("http://127.0.0.1:+80/#token=x"));
  // WHATWG serialisation: the scheme's default port is left out.
  EXPECT_EQ(parse_url("http://127.0.0.1:80/#token=x"), "http://127.0.0.1/#token=x");
  EXPECT_EQ(parse_url("http://127.0.0.1:4000/#token=x"), "http://127.0.0.1:4000/#token=x");
}

// restart_line takes the exit status and the count as given. give_up_text always says "3 times in
// five minutes", whatever status it is handed. start_failure_text puts the reason between the
// fixed opening and the closing advice, with a blank line on each side.
TEST(ShellUnits, SupervisorTexts) {
  EXPECT_EQ(restart_line("exit code: 3", 2),
            "[shell] the engine stopped by itself (exit code: 3); 2 restart(s) in the last 5 minutes\n");
  EXPECT_EQ(give_up_text("signal: 9"),
            "The engine keeps stopping (signal: 9), 3 times in five minutes, so PELK has stopped restarting it.\n\n"
            "Try again, or open the log to see why.");
  EXPECT_EQ(start_failure_text("Why. See /l"),
            "The engine wouldn't start.\n\nWhy. See /l\n\nTry again, or open the log to see why.");
}

// The window is 300000 ms, and prune(now) drops each stamp whose age is at least the window, then
// returns how many are left. At 300999 the stamp 1000 is 299999 old and stays. At 301000 it is
// exactly 300000 old and goes, leaving 2000 and 3000. At 303000 the stamp 3000 is 300000 old too,
// so none are left. An empty set prunes to 0.
TEST(ShellUnits, RestartStampsAgeOut) {
  RestartStamps s(300000);
  EXPECT_EQ(s.prune(0), 0u);
  s.add(1000);
  s.add(2000);
  s.add(3000);
  EXPECT_EQ(s.prune(300999), 3u);  // 299 999 ms old: stays
  EXPECT_EQ(s.prune(301000), 2u);  // 300 000 ms old: goes
  EXPECT_EQ(s.prune(303000), 0u);
}

// The text becomes a double-quoted JavaScript string set as the textContent of #msg. Quotes,
// backslashes, newlines and tabs are escaped, while "</script>" and non-ASCII letters pass through
// unchanged.
TEST(ShellUnits, FailureScriptKeepsQuotesBackslashesAndLines) {
  EXPECT_EQ(failure_script("The engine \"x\"\n\nC:\\a\tb"),
            "document.getElementById('msg').textContent = \"The engine \\\"x\\\"\\n\\nC:\\\\a\\tb\"");
  EXPECT_EQ(failure_script("The engine </script> é"),
            "document.getElementById('msg').textContent = \"The engine </script> é\"");
}

// The limit counts UTF-8 code points, not bytes: five four-byte emoji (20 bytes) fit a limit of 5.
// With a limit of 3 they are cut after the third code point and U+2026 is added. Text exactly at
// the limit gets no ellipsis.
TEST(ShellUnits, TruncateCountsCharacters) {
  EXPECT_EQ(truncate_chars(std::string(80, 'a'), 80), std::string(80, 'a'));
  EXPECT_EQ(truncate_chars(std::string(81, 'a'), 80), std::string(80, 'a') + "\u2026");
  std::string emoji;
  for (int i = 0; i < 5; ++i) emoji += "\U0001F600";
  EXPECT_EQ(truncate_chars(emoji, 5), emoji);
  EXPECT_EQ(truncate_chars(emoji, 3), "\U0001F600\U0001F600\U0001F600\u2026");
  EXPECT_EQ(truncate_chars("", 0), "");
}

// Links go through the WHATWG parser, so a space becomes %20, the scheme is lower-cased and an
// empty path becomes "/". Input that doesn't parse is "not a link". Parsed URLs with any scheme
// but http or https get the second message.
TEST(ShellUnits, WebLinks) {
  EXPECT_EQ(web_link("https://example.org/a b").value(), "https://example.org/a%20b");
  EXPECT_EQ(web_link("HTTP://example.org").value(), "http://example.org/");  // WHATWG: a special URL has a path
  for (const char* bad : {"", "foo/bar", "/abs/path", "://x"}) EXPECT_EQ(web_link(bad).error().text, "That isn't a link.") << bad;
  for (const char* other : {"mailto:a@b.c", "file:///etc/passwd", "javascript:alert(1)", "ftp://x.org/"})
    EXPECT_EQ(web_link(other).error().text, "Only web links can be opened.") << other;
  // WHATWG reads "http:no-host" as http://no-host/, a web link.
  EXPECT_EQ(web_link("http:no-host").value(), "http://no-host/");
}

// A status line needs the "HTTP/" prefix and a code of exactly three digits. The reason is
// optional and comes back empty when missing, so two or four digits, or another protocol word,
// give nothing.
TEST(ShellUnits, EnginePageStatusLine) {
  struct Case {
    const char* line;
    int code;  // 0: not a status line
    const char* reason;
  } cases[] = {
      {"HTTP/1.1 404 Not Found", 404, "Not Found"},
      {"HTTP/1.0 200 OK", 200, "OK"},
      {"HTTP/1.1 500", 500, ""},
      {"HTTP/1.1 20 OK", 0, ""},
      {"HTTP/1.1 2000 OK", 0, ""},
      {"ICY 200 OK", 0, ""},
      {"", 0, ""},
  };
  for (const Case& c : cases) {
    auto s = parse_status_line(c.line);
    EXPECT_EQ(s ? s->code : 0, c.code) << c.line;
    if (s) {
      EXPECT_EQ(s->reason, c.reason) << c.line;
    }
  }
  // The text form spreads the sentences over paragraphs and ends with advice. The line form joins
  // the same sentences with a space and leaves the advice out.
  EXPECT_EQ(page_failure_text({404, "Not Found"}, "/opt/pelk/ui", false),
            "The engine has no web interface to show: its folder isn't there, so it answered 404 Not Found."
            "\n\nPELK looks for the web interface in the folder \"ui\" beside the program: /opt/pelk/ui\n\n"
            "Put it there and try again, or open the log to see more.");
  // The same as one line for standard error.
  EXPECT_EQ(page_failure_line({404, "Not Found"}, "/opt/pelk/ui", false),
            "The engine has no web interface to show: its folder isn't there, so it answered 404 Not Found. "
            "PELK looks for the web interface in the folder \"ui\" beside the program: /opt/pelk/ui");
  // With no reason phrase only the code is named, and no space trails it.
  EXPECT_EQ(page_failure_line({500, ""}, "/opt/pelk/ui", true),
            "The engine answered 500 where its web interface should be. "
            "PELK looks for the web interface in the folder \"ui\" beside the program: /opt/pelk/ui");
}

// needs_text agrees in number with the count, up to the largest 32-bit unsigned value. The tooltip
// is the bare name at zero, and otherwise the same text after a "PELK: " prefix.
TEST(ShellUnits, NeedsTexts) {
  EXPECT_EQ(needs_text(0), "Nothing needs you");
  EXPECT_EQ(needs_text(1), "1 thing needs you");
  EXPECT_EQ(needs_text(12), "12 things need you");
  EXPECT_EQ(needs_text(4294967295u), "4294967295 things need you");
  EXPECT_EQ(needs_tooltip(0), "Pelk");
  EXPECT_EQ(needs_tooltip(1), "PELK: 1 thing needs you");
}

TEST(ShellUnits, NavigationStaysOnOwnPagesAndTheEngine) {
  const char* engine = "http://127.0.0.1:4000";
  struct Case {
    const char* uri;
    NavigationChoice choice;
  } cases[] = {
      {"pelk://localhost/index.html", NavigationChoice::Allow},
      {"http://127.0.0.1:4000/#token=x", NavigationChoice::Allow},
      {"http://127.0.0.1:4000/other?q=1", NavigationChoice::Allow},
      {"http://127.0.0.1:4001/", NavigationChoice::OpenInBrowser},
      {"http://localhost:4000/", NavigationChoice::OpenInBrowser},
      {"https://example.org/", NavigationChoice::OpenInBrowser},
      {"pelk://elsewhere/index.html", NavigationChoice::Refuse},
      {"file:///etc/passwd", NavigationChoice::Refuse},
      {"data:text/html,hi", NavigationChoice::Refuse},
  };
  for (const Case& c : cases) EXPECT_EQ(choose_navigation(c.uri, engine), c.choice) << c.uri;
  // With an empty engine address nothing matches the engine, so even its own address opens in the
  // browser.
  EXPECT_EQ(choose_navigation("http://127.0.0.1:4000/", ""), NavigationChoice::OpenInBrowser);
}

// The main frame's addresses where no page stays, named as the failure text names them.
TEST(ShellUnits, DeadEndsOfTheMainWindow) {
  struct Case {
    const char* uri;
    const char* name;  // "" for a page that may stay
  } cases[] = {
      {"about:blank", "about:blank"},
      {"about:blank#x", "about:blank"},
      {"about:srcdoc", "about:srcdoc"},
      {"pelk://localhost/index.html", "the boot page"},
      {"pelk://localhost/index.html?x#y", "the boot page"},
      {"pelk://localhost/", "pelk://localhost/"},
      {"pelk://localhost/splash.html#x", "pelk://localhost/splash.html"},
      {"pelk://localhostx/index.html", ""},
      {"http://127.0.0.1:4000/#token=x", ""},
      {"file:///etc/hostname", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(dead_end_name(c.uri), c.name) << c.uri;
}

// The line that hides or shows #log comes first, then the same message script as failure_script.
// True shows the log button and false hides it.
TEST(ShellUnits, FailureDisplayHidesOrShowsTheLogFirst) {
  EXPECT_EQ(failure_display_script("The engine x", false),
            "document.getElementById('log').hidden = true;\n" + failure_script("The engine x"));
  EXPECT_EQ(failure_display_script("The engine x", true),
            "document.getElementById('log').hidden = false;\n" + failure_script("The engine x"));
}

// An empty string gives every default listed. Overrides are comma-separated name=value pairs, so
// "window=-5" leaves restart_window_ms at its default. Unknown names, non-numeric values and
// negative values are skipped, and each such field keeps its default.
TEST(ShellUnits, TimingsDefaultAndOverride) {
  Timings d = parse_timings("");
  EXPECT_EQ(d.announce_ms, 20000);
  EXPECT_EQ(d.probe_ms, 10000);
  EXPECT_EQ(d.watch_ms, 2000);
  EXPECT_EQ(d.restart_window_ms, 300000);
  EXPECT_EQ(d.stop_ms, 3000);
  EXPECT_EQ(d.watchdog_ms, 20000);
  EXPECT_EQ(d.splash_min_ms, 1400);
  EXPECT_EQ(d.splash_fade_ms, 420);
  Timings t = parse_timings("announce=1500,watch=200,bogus=1,stop=x,window=-5");
  EXPECT_EQ(t.announce_ms, 1500);
  EXPECT_EQ(t.watch_ms, 200);
  EXPECT_EQ(t.stop_ms, 3000);
  EXPECT_EQ(t.restart_window_ms, 300000);
}

}  // namespace
}  // namespace pelk
