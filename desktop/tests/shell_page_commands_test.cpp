// The page commands as the engine's page calls them through the bridge, the
// checks in front of them, links leaving for the browser, and the tray.
#include <algorithm>

#include "shell_harness.h"

namespace pelk::test {
namespace {

// One page command and the answer the page must get for it. The report is compared by index, so
// the order of `calls` is the order the fake page invokes them.
struct Call {
  Json cmd_args;  // [command, args]
  Json expected;  // {"ok": ..., "value"/"error": ...}
};

// These build the answer in the same shape as a report entry once its "cmd" key is erased.
// `ok(nullptr)` stands for a command that succeeds with no value.
Json ok(Json v) { return {{"ok", true}, {"value", v}}; }
Json fails(const std::string& e) { return {{"ok", false}, {"error", e}}; }

// A single launch runs every entry of `calls` in order through the bridge, and report-1.json then
// holds one answer per call in the same order.
TEST(ShellPageCommands, AnswersAndErrorsAsThePageSeesThem) {
  PELK_NEED_XVFB();
  // All four bad counts share this message: -1 is negative, 1.5 is not whole, and 4294967296 is
  // 2^32, one past the largest unsigned 32-bit value.
  const std::string arg_count = "invalid args `count` for command `tray_needs`: expected an unsigned 32-bit integer";
  // 81 characters is one more than the 80 the notification title is cut to (checked at the end of
  // this test).
  const std::string long_title(81, 't');
  std::vector<Call> calls = {
      {{"tray_needs", {{"count", 2}}}, ok(nullptr)},
      {{"tray_needs", {{"count", -1}}}, fails(arg_count)},
      {{"tray_needs", {{"count", 1.5}}}, fails(arg_count)},
      {{"tray_needs", {{"count", 4294967296LL}}}, fails(arg_count)},
      {{"open_link", {{"url", "foo/bar"}}}, fails("That isn't a link.")},
      {{"open_link", {{"url", ""}}}, fails("That isn't a link.")},
      {{"open_link", {{"url", "mailto:someone@example.org"}}}, fails("Only web links can be opened.")},
      {{"open_link", {{"url", "file:///etc/passwd"}}}, fails("Only web links can be opened.")},
      {{"open_link", {{"url", "https://example.org/a b"}}}, ok(nullptr)},
      {{"engine_retry", Json::object()}, fails("Command engine_retry not allowed by ACL")},
      {{"open_log", Json::object()}, fails("Command open_log not allowed by ACL")},
      {{"no_such_command", Json::object()}, fails("Command no_such_command not allowed by ACL")},
      {{"APP_READY", Json::object()}, fails("Command APP_READY not allowed by ACL")},
      {{"plugin:window|set_title", Json::object()}, fails("Command plugin:window|set_title not allowed by ACL")},
      {{"plugin:dialog|open", Json::object()}, fails("Command plugin:dialog|open not allowed by ACL")},
      {{"app_version", Json::object()}, ok({{"failed", nullptr}, {"updates", false}, {"version", "0.2.6"}})},
      {{"update_check", Json::object()}, fails("This build doesn't check for updates.")},
      {{"update_install", Json::object()}, fails("This build doesn't check for updates.")},
      {{"update_progress", Json::object()}, ok({{"done", 0}, {"phase", ""}, {"total", nullptr}})},
      {{"notify", {{"title", long_title}, {"body", "the body"}}}, ok(nullptr)},
      {{"notify", {{"title", 5}, {"body", "x"}}},
       fails("invalid args `title` for command `notify`: expected a string")},
      {{"plugin:window|is_maximized", Json::object()}, ok(false)},
      {{"snap_layouts", Json::object()}, ok(nullptr)},
      {{"app_ready", Json::object()}, ok(nullptr)},
  };
  // Only the [command, args] pairs go to the page, as FAKE_CALLS; the expected answers stay on
  // this side.
  Json list = Json::array();
  for (auto& c : calls) list.push_back(c.cmd_args);
  Desktop d;
  d.place_fake();
  d.vars["FAKE_CALLS"] = dump_json(list);
  // After the calls, the page navigates itself twice. The second navigation waits on gate 'down'
  // so the two reach the browser in a fixed order.
  d.vars["FAKE_AFTER"] =
      "location.href = `http://127.0.0.1:${OTHER}/elsewhere`;"
      " gate('down').then(() => { location.href = `http://127.0.0.1:${CLOSED}/down`; });";
  d.launch();
  ASSERT_TRUE(eventually([&] { return !d.state("report-1.json").empty(); }, kEventWaitMs)) << d.err();
  // `value_or` gives an empty Json when the report does not parse, so the failure shows up in the
  // size assertion with the dump instead of as a bad optional access.
  Json report = parse_json(d.state("report-1.json")).value_or(Json());
  ASSERT_EQ(report.size(), calls.size()) << report.dump(1);
  for (size_t i = 0; i < calls.size(); ++i) {
    Json got = report[i];
    // The entry echoes its command under "cmd"; without removing it, no entry could equal the
    // expected answer.
    got.erase("cmd");
    EXPECT_EQ(got, calls[i].expected) << calls[i].cmd_args;
  }

  // The web link went to the browser in its normal form; so did the page's own
  // navigations away from the engine (one answered, one refused), and the
  // window stayed on the engine's page.
  // (The second navigation waits for the first to reach the browser.)
  ASSERT_TRUE(eventually([&] { return d.state("browser").find("/elsewhere") != std::string::npos; }, kEventWaitMs))
      << d.state("browser");
  // The gate opens only after /elsewhere is in the browser file, which makes /down the third line
  // below.
  d.open_gate("down");
  ASSERT_TRUE(eventually([&] { return d.state("browser").find("/down") != std::string::npos; }, kEventWaitMs));
  auto browser = lines_of(d.state("browser"));
  // Three lines: the single `open_link` that succeeded, then /elsewhere, then /down. None of the
  // refused links wrote anything.
  ASSERT_EQ(browser.size(), 3u) << d.state("browser");
  // The space in "a b" comes out percent-encoded as %20.
  EXPECT_EQ(browser[0], "https://example.org/a%20b");
  // `rfind(prefix, 0) == 0` is a starts-with test.
  EXPECT_EQ(browser[1].rfind("http://127.0.0.1:", 0), 0u);
  EXPECT_NE(browser[1].find("/elsewhere"), std::string::npos);
  EXPECT_EQ(browser[2].rfind("http://127.0.0.1:", 0), 0u);
  EXPECT_NE(browser[2].find("/down"), std::string::npos);
  // The shell navigated once, to the engine. The page's own navigations added no further "navigate
  // " trace.
  EXPECT_EQ(d.count_traced("navigate "), 1u);
  // `substr(9)` drops the 9-character "navigate " prefix, leaving the engine URL.
  std::string engine = d.traced("navigate ")->event.substr(9);
  // Each load was either the engine URL or the boot page, so the window never showed /elsewhere or
  // /down.
  for (auto& t : d.trace()) {
    if (t.event.rfind("loaded ", 0) == 0) {
      EXPECT_TRUE(t.event == "loaded " + engine || t.event == "loaded pelk://localhost/index.html") << t.event;
    }
  }

  // The notification went out cut to 80 characters; the hidden window was not flashed.
  auto n = d.traced("notify ");
  // Assert first, so the dereference below never touches an empty result.
  ASSERT_TRUE(n);
  Json note = Desktop::json_of(*n, "notify ");
  // 81 't' characters become 80 't' characters plus U+2026, the ellipsis.
  EXPECT_EQ(note["title"], std::string(80, 't') + "\u2026");
  EXPECT_EQ(note["body"], "the body");
  EXPECT_EQ(note["urgent"], false);
}

// open_link reads links as browsers do and hands the browser the parsed link.
TEST(ShellPageCommands, OpenLinkHandsTheBrowserTheParsedLink) {
  PELK_NEED_XVFB();
  // An empty `opened` means the browser must get nothing for that case.
  struct {
    const char* url;
    Json expected;
    const char* opened;  // what the browser gets, "" for nothing
  } cases[] = {
      {"http://EXAMPLE.COM/Up", ok(nullptr), "http://example.com/Up"},
      {"  https://EXAMPLE.org./x  ", ok(nullptr), "https://example.org./x"},
      {"http://0x7f.1/", ok(nullptr), "http://127.0.0.1/"},
      {"http:example.org", ok(nullptr), "http://example.org/"},
      {"https://exa mple.org/", fails("That isn't a link."), ""},
      {"http://", fails("That isn't a link."), ""},
  };
  Json list = Json::array();
  for (auto& c : cases) list.push_back({"open_link", {{"url", c.url}}});
  // `app_ready` goes last and is not in `cases`, hence the `+ 1` in the size check.
  list.push_back({"app_ready", Json::object()});
  Desktop d;
  d.place_fake();
  d.vars["FAKE_CALLS"] = dump_json(list);
  d.launch();
  ASSERT_TRUE(eventually([&] { return !d.state("report-1.json").empty(); }, kEventWaitMs)) << d.err();
  Json report = parse_json(d.state("report-1.json")).value_or(Json());
  ASSERT_EQ(report.size(), std::size(cases) + 1) << report.dump(1);
  std::vector<std::string> opened;
  for (size_t i = 0; i < std::size(cases); ++i) {
    Json got = report[i];
    got.erase("cmd");
    EXPECT_EQ(got, cases[i].expected) << cases[i].url;
    // `*opened` is false only for "", so just the links that should open are collected.
    if (*cases[i].opened) opened.push_back(cases[i].opened);
  }
  ASSERT_TRUE(eventually([&] { return lines_of(d.state("browser")).size() >= opened.size(); }, kEventWaitMs))
      << d.state("browser");
  auto browser = lines_of(d.state("browser"));  // each link opens in a browser process of its own
  // Sorting both lists makes the comparison ignore the order in which the separate browser
  // processes wrote their lines.
  std::sort(browser.begin(), browser.end());
  std::sort(opened.begin(), opened.end());
  EXPECT_EQ(browser, opened);
}

TEST(ShellTray, MenuTooltipAndClicksOverDbus) {
  PELK_NEED_XVFB();
  Desktop d;
  d.place_fake();
  // Each count comes when the test opens its gate, once the checks of the one before are done.
  d.vars["FAKE_AFTER"] =
      "gate('12').then(() => window.pelk.invoke('tray_needs', {count: 12}))"
      ".then(() => gate('1')).then(() => window.pelk.invoke('tray_needs', {count: 1}))"
      ".then(() => gate('0')).then(() => window.pelk.invoke('tray_needs', {count: 0}));";
  d.launch();
  std::string tray = d.tray_name();
  ASSERT_FALSE(tray.empty()) << d.err();
  // The window must be shown before Activate, so that the toggle is seen as "main hidden".
  ASSERT_TRUE(d.wait_traced("main shown", kEventWaitMs));

  auto menu = d.exported_menu(tray);
  // Seven items, two of them separators.
  ASSERT_EQ(menu.size(), 7u);
  // Each pair holds a label and its enabled state. An empty label marks a separator, whose enabled
  // state is not checked.
  std::vector<std::pair<std::string, bool>> want = {{"Show / hide", true}, {"Nothing needs you", false},
                                                    {"", true},
                                                    {"Check for updates\u2026", true},
                                                    {"Open the engine log", true},
                                                    {"", true},
                                                    {"Quit PELK", true}};
  for (size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(menu[i].label, want[i].first) << i;
    if (want[i].first.empty())
      EXPECT_EQ(menu[i].type, "separator") << i;
    else
      EXPECT_EQ(menu[i].enabled, want[i].second) << i;
  }
  EXPECT_EQ(d.tooltip(tray), "Pelk");
  d.click(tray, "Nothing needs you");  // disabled: nothing happens

  // A left click on the icon toggles the window.
  GVariant* r = d.call(tray, "/StatusNotifierItem", "org.kde.StatusNotifierItem", "Activate", g_variant_new("(ii)", 0, 0));
  if (r) g_variant_unref(r);
  EXPECT_TRUE(d.wait_traced("main hidden", kEventWaitMs));

  d.open_gate("12");
  ASSERT_TRUE(d.wait_traced("tray {\"item\":\"12 things need you\"", kEventWaitMs));
  EXPECT_EQ(d.tooltip(tray), "PELK: 12 things need you");
  // Index 1 is the needs item. It is enabled only while the count is above zero.
  EXPECT_TRUE(d.menu(tray)[1].enabled);
  EXPECT_EQ(d.menu(tray)[1].label, "12 things need you");
  d.click(tray, "12 things need you");
  EXPECT_TRUE(eventually([&] { return d.state("events").find("1 menu needs\n") != std::string::npos; }, kEventWaitMs));
  EXPECT_TRUE(d.wait_traced("main shown", kEventWaitMs, 1)) << "the needs item did not bring the window forward";
  d.click(tray, "Check for updates\u2026");
  EXPECT_TRUE(eventually([&] { return d.state("events").find("1 menu updates\n") != std::string::npos; }, kEventWaitMs));

  d.open_gate("1");
  // A count of 1 takes the singular wording, where 12 took the plural.
  ASSERT_TRUE(d.wait_traced("tray {\"item\":\"1 thing needs you\"", kEventWaitMs));
  EXPECT_EQ(d.tooltip(tray), "PELK: 1 thing needs you");
  d.open_gate("0");
  ASSERT_TRUE(d.wait_traced("tray {\"item\":\"Nothing needs you\"", kEventWaitMs));
  // Back at zero, the tooltip drops the "PELK: " prefix and returns to the bare "Pelk" it started
  // with.
  EXPECT_EQ(d.tooltip(tray), "Pelk");
  EXPECT_FALSE(d.menu(tray)[1].enabled);
  // No "menu needs" event comes after the updates click, so opening gates 1 and 0 sent no such
  // event.
  EXPECT_EQ(d.state("events").find("menu needs", d.state("events").find("menu updates")), std::string::npos);

  d.click(tray, "Open the engine log");
  // Opening the log goes through the browser file, which is matched on "engine.log".
  EXPECT_TRUE(eventually([&] { return d.state("browser").find("engine.log") != std::string::npos; }, kEventWaitMs));
}

TEST(ShellTray, RegistersWithATrayHostThatAppearsLater) {
  PELK_NEED_XVFB();
  Desktop d;
  d.place_fake();
  d.launch();
  std::string tray = d.tray_name();
  ASSERT_FALSE(tray.empty()) << d.err();
  // A host comes up after the shell: the icon registers with it.
  BusService host(d.bus_address, "org.kde.StatusNotifierWatcher", "/StatusNotifierWatcher",
                  "<node><interface name='org.kde.StatusNotifierWatcher'><method name='RegisterStatusNotifierItem'>"
                  "<arg name='service' type='s' direction='in'/></method></interface></node>");
  bool got = eventually([&] { return !host.calls().empty(); }, kEventWaitMs);
  ASSERT_TRUE(got);
  // The call is recorded as the method name and its argument tuple in GVariant text form; a
  // one-element tuple prints with a trailing comma.
  EXPECT_EQ(host.calls()[0], "RegisterStatusNotifierItem ('" + tray + "',)");
}

}  // namespace
}  // namespace pelk::test

namespace pelk::test {
namespace {

TEST(ShellBridge, AFrameOfAnotherOriginCannotReachIt) {
  PELK_NEED_XVFB();
  Desktop d;
  d.place_fake();
  // With FAKE_FRAME set, the page reports what a frame of another origin can see, on a " frame "
  // line in events.
  d.vars["FAKE_FRAME"] = "1";
  d.launch();
  ASSERT_TRUE(eventually([&] { return d.state("events").find(" frame ") != std::string::npos; }, kEventWaitMs))
      << d.err() << d.state("events");
  std::string events = d.state("events");
  // Adding 7 skips " frame " itself; the JSON runs from there to the end of that line.
  size_t at = events.find(" frame ") + 7;
  Json frame = parse_json(events.substr(at, events.find('\n', at) - at)).value_or(Json());
  // In the frame, the handler and `pelk` are undefined and access to the parent is blocked.
  EXPECT_EQ(frame, Json({{"handler", "undefined"}, {"parent", "blocked"}, {"pelk", "undefined"}}));
  // There is no event to wait for when checking that nothing happened, so the test gives the shell
  // 300 ms before looking.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_FALSE(d.traced("tray "));
  EXPECT_FALSE(d.traced("browser "));  // the frame stays in the page
}

TEST(ShellBridge, APressOnADragRegionMovesTheWindow) {
  PELK_NEED_XVFB();
  Desktop d;
  d.place_fake();
  d.launch();
  ASSERT_TRUE(d.wait_traced("splash closed", kEventWaitMs)) << d.err();
  ASSERT_TRUE(d.wait_traced("loaded http://127.0.0.1:", kEventWaitMs));  // the fake page, not the boot page
  std::vector<std::string> windows;
  // The ^Pelk$ anchors match only visible windows whose name is exactly Pelk.
  ASSERT_TRUE(eventually([&] {
    windows = lines_of(d.xdotool({"search", "--onlyvisible", "--name", "^Pelk$"}));
    return !windows.empty();
  }));
  d.xdotool({"mousemove", "--window", windows.back(), "200", "300"});  // the page below the region
  d.xdotool({"click", "1"});
  // Same reason as the frame test: a negative check needs a pause. The press below the region must
  // start no drag.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_FALSE(d.traced("call {\"cmd\":\"plugin:window|start_dragging\""));
  // y=40 is inside the drag region, where the press must call start_dragging and get ok:true.
  d.xdotool({"mousemove", "--window", windows.back(), "200", "40"});
  d.xdotool({"click", "1"});
  EXPECT_TRUE(d.wait_traced("call {\"cmd\":\"plugin:window|start_dragging\",\"ok\":true", kEventWaitMs));
  // (A double click asks for internal_toggle_maximize; without a window manager
  // the first press's move takes the second, so it is not tried here.)
}

}  // namespace
}  // namespace pelk::test

namespace pelk::test {
namespace {

TEST(ShellPageCommands, NotifyReachesTheNotificationService) {
  PELK_NEED_XVFB();
  Desktop d;
  // The service is on the bus before the shell launches. Notify answers with id 1, the
  // capabilities list only "body", and methods the handler does not match, such as
  // CloseNotification, get nullptr.
  BusService notifications(
      d.bus_address, "org.freedesktop.Notifications", "/org/freedesktop/Notifications",
      "<node><interface name='org.freedesktop.Notifications'>"
      "<method name='Notify'><arg type='s' direction='in'/><arg type='u' direction='in'/>"
      "<arg type='s' direction='in'/><arg type='s' direction='in'/><arg type='s' direction='in'/>"
      "<arg type='as' direction='in'/><arg type='a{sv}' direction='in'/><arg type='i' direction='in'/>"
      "<arg type='u' direction='out'/></method>"
      "<method name='GetCapabilities'><arg type='as' direction='out'/></method>"
      "<method name='GetServerInformation'><arg type='s' direction='out'/><arg type='s' direction='out'/>"
      "<arg type='s' direction='out'/><arg type='s' direction='out'/></method>"
      "<method name='CloseNotification'><arg type='u' direction='in'/></method>"
      "</interface></node>",
      [](const std::string& method) -> GVariant* {
        if (method == "Notify") return g_variant_new("(u)", 1u);
        if (method == "GetCapabilities") return g_variant_new_parsed("(@as ['body'],)");
        if (method == "GetServerInformation") return g_variant_new("(ssss)", "fake", "test", "1", "1.2");
        return nullptr;
      });
  std::string body;
  // 201 copies of é are one over the 200-character body limit. Each é is two bytes in UTF-8, so
  // the expected 200 é plus U+2026 shows the cut counts characters, not bytes.
  for (int i = 0; i < 201; ++i) body += "\u00e9";
  d.place_fake();
  // The window is still hidden behind the splash when the page calls.
  d.vars["FAKE_CALLS"] = dump_json(Json::array({Json::array({"notify", {{"title", "Bell from Ada"}, {"body", body}}})}));
  d.launch();
  ASSERT_TRUE(eventually([&] { return !d.state("report-1.json").empty(); }, kEventWaitMs)) << d.err();
  std::string want_body;
  for (int i = 0; i < 200; ++i) want_body += "\u00e9";
  want_body += "\u2026";
  std::vector<std::string> notes;
  ASSERT_TRUE(eventually(
      [&] {
        // Each poll rebuilds `notes` from the full recorded list, so calls are not counted twice.
        notes.clear();
        for (auto& c : notifications.calls())
          if (c.rfind("Notify ", 0) == 0) notes.push_back(c);
        return !notes.empty();
      },
      kEventWaitMs));
  // Exactly one Notify reached the service.
  ASSERT_EQ(notes.size(), 1u);
  // Title and body appear next to each other as quoted strings in the recorded arguments.
  EXPECT_NE(notes[0].find("'Bell from Ada', '" + want_body + "'"), std::string::npos) << notes[0];
}

}  // namespace
}  // namespace pelk::test
