/*
 * Checks the command authority built from the page command rules. Every command is tried against a
 * table of call sites that vary the window, URL and frame, with the engine port passed in. The
 * tests cover refusal of unknown and plugin keys, the shape of the returned grants and permission
 * manifests, URL pattern compilation, and a denied grant beating an allowed one. Each test asks
 * check through the helper allowed, which also asserts the exact ACL text on every refusal.
 */
#include <gtest/gtest.h>

#include <set>

#include "context/command_authority.h"
#include "shell/page_commands.h"

namespace pelk {
namespace {

// The port the tests pass to check as the engine's announced port; the engine rows below use it in
// their URLs, and the "another port" row differs from them only by using 43818.
constexpr uint16_t kEnginePort = 43817;

// Where a call comes from, and whether each class of command may be called from there.
struct Site {
  const char* name;
  const char* window;
  const char* url;
  // False models a call from an iframe; both iframe rows expect every class of command to be
  // refused even on an admitted origin.
  bool main_frame;
  bool shell_commands;  // the ten commands granted to engine pages
  bool own_only;        // engine_retry and open_log
  bool window_commands;
};

const Site kSites[] = {
    {"own page", "main", "pelk://localhost/index.html", true, true, true, true},
    {"own page, other path", "main", "pelk://localhost/splash.html", true, true, true, true},
    {"engine page", "main", "http://127.0.0.1:43817/#token=0123456789abcdef0123456789abcdef", true,
     true, false, true},
    {"engine page, deep path", "main", "http://127.0.0.1:43817/app/board?x=1", true, true, false, true},
    {"own page in splash", "splash", "pelk://localhost/splash.html", true, false, false, false},
    {"engine page in splash", "splash", "http://127.0.0.1:43817/", true, false, false, false},
    {"engine page in another window", "main2", "http://127.0.0.1:43817/", true, false, false, false},
    {"another port", "main", "http://127.0.0.1:43818/#token=x", true, false, false, false},
    {"no port", "main", "http://127.0.0.1/", true, false, false, false},
    {"localhost", "main", "http://localhost:43817/", true, false, false, false},
    {"https", "main", "https://127.0.0.1:43817/", true, false, false, false},
    {"websocket scheme", "main", "ws://127.0.0.1:43817/", true, false, false, false},
    {"another host", "main", "http://127.0.0.2:43817/", true, false, false, false},
    {"a site", "main", "https://example.com/", true, false, false, false},
    {"file", "main", "file:///tmp/index.html", true, false, false, false},
    {"own scheme, other host", "main", "pelk://localhost.example/index.html", true, false, false, false},
    {"own scheme, with a port", "main", "pelk://localhost:8080/index.html", true, false, false, false},
    {"own scheme, with a user", "main", "pelk://user@localhost/index.html", true, false, false, false},
    {"iframe in the own page", "main", "pelk://localhost/index.html", false, false, false, false},
    {"iframe in the engine page", "main", "http://127.0.0.1:43817/", false, false, false, false},
    {"not a URL", "main", "::::", true, false, false, false},
};

// Any refusal must carry the exact ACL text, so a refusal for some other reason fails the test
// even where a refusal was expected; the return value is only whether check accepted the call.
bool allowed(const CommandAuthority& a, const std::string& key, const Site& s, uint16_t port) {
  PageCall call{key, s.window, s.window, page_origin(s.url), s.main_frame};
  Result<std::vector<const PageGrant*>> r = a.check(call, port);
  if (!r.ok()) {
    EXPECT_EQ(r.error().text, "Command " + key + " not allowed by ACL");
  }
  return r.ok();
}

// Crosses all 12 shell commands and all 6 window command keys with every site; the size assertions
// keep the loops from passing vacuously if either list shrinks.
TEST(CommandAuthority, GrantTableForEveryCommandAndSite) {
  CommandAuthority a = build_authority(page_command_rules());
  ASSERT_EQ(shell_command_names().size(), 12u);
  ASSERT_EQ(window_command_keys().size(), 6u);
  for (const Site& s : kSites) {
    for (const std::string& cmd : shell_command_names()) {
      // engine_retry and open_log follow the own_only column, and every other shell command
      // follows the shell_commands column.
      bool own_only = cmd == "engine_retry" || cmd == "open_log";
      EXPECT_EQ(allowed(a, cmd, s, kEnginePort), own_only ? s.own_only : s.shell_commands)
          << cmd << " from " << s.name;
    }
    for (const std::string& key : window_command_keys()) {
      EXPECT_EQ(allowed(a, key, s, kEnginePort), s.window_commands) << key << " from " << s.name;
    }
  }
}

// The remote grant follows the port handed to check rather than a fixed one: port 0 stands for no
// engine, and both 0 and the neighbouring 43818 refuse the engine page at 43817.
TEST(CommandAuthority, EnginePagesOnlyOnTheAnnouncedPort) {
  CommandAuthority a = build_authority(page_command_rules());
  const Site engine = kSites[2];
  const Site own = kSites[0];
  EXPECT_FALSE(allowed(a, "app_ready", engine, 0)) << "no engine up: no remote page";
  EXPECT_FALSE(allowed(a, "app_ready", engine, 43818));
  // A restarted engine on a new port is covered at once; the old port is not.
  Site moved = engine;
  moved.url = "http://127.0.0.1:50001/#token=abc";
  // The moved row passes when checked with port 50001, while the original row, still on 43817,
  // fails with that same port.
  EXPECT_TRUE(allowed(a, "tray_needs", moved, 50001));
  EXPECT_FALSE(allowed(a, "tray_needs", engine, 50001));
  // The own pages do not depend on the engine.
  EXPECT_TRUE(allowed(a, "engine_retry", own, 0));
  EXPECT_TRUE(allowed(a, "open_log", own, 0));
}

// Only exact registered keys pass. A change of case, a hyphen for the underscore, a trailing
// space, the empty key and plugin-style keys are all refused, from both the own page and the
// engine page.
TEST(CommandAuthority, UnknownAndPluginCommandsAreRefused) {
  CommandAuthority a = build_authority(page_command_rules());
  for (const Site& s : {kSites[0], kSites[2]}) {
    for (const char* key : {"", "App_Ready", "app-ready", "app_ready ", "made_up",
                            "plugin:dialog|open", "plugin:notification|notify", "plugin:opener|open_url",
                            "plugin:updater|check", "plugin:window|set_title", "plugin:window|minimize2",
                            "plugin:webview|create_webview", "plugin:event|listen"}) {
      EXPECT_FALSE(allowed(a, key, s, kEnginePort)) << key << " from " << s.name;
    }
  }
  // acl_refusal builds the same text that allowed expects on every refusal.
  EXPECT_EQ(acl_refusal("plugin:dialog|open"), "Command plugin:dialog|open not allowed by ACL");
}

// check returns the grants that matched. For an own-page call of app_version exactly one matches:
// it is local, limited to window main and names no webviews.
TEST(CommandAuthority, GrantsCarryNoScope) {
  CommandAuthority a = build_authority(page_command_rules());
  PageCall call{"app_version", "main", "main", page_origin("pelk://localhost/index.html"), true};
  Result<std::vector<const PageGrant*>> r = a.check(call, kEnginePort);
  ASSERT_TRUE(r.ok());
  ASSERT_EQ(r->size(), 1u);
  EXPECT_TRUE((*r)[0]->local);
  EXPECT_EQ((*r)[0]->windows, std::vector<std::string>{"main"});
  EXPECT_TRUE((*r)[0]->webviews.empty());
  // Every key has its local grant first, and the remote one where engine pages may call.
  EXPECT_EQ(a.allowed().size(), 18u);
  for (const auto& [key, grants] : a.allowed()) {
    ASSERT_FALSE(grants.empty());
    EXPECT_TRUE(grants[0].local) << key;
    bool own_only = key == "engine_retry" || key == "open_log";
    // The two own-only keys hold just their local grant; each of the other 16 also holds a remote
    // one.
    EXPECT_EQ(grants.size(), own_only ? 1u : 2u) << key;
  }
}

// The manifest map iterates in key order, so the expected list is sorted, and "__app-acl__" comes
// first because '_' sorts before lowercase letters.
TEST(CommandAuthority, Manifests) {
  CommandAuthority a = build_authority(page_command_rules());
  std::vector<std::string> keys;
  for (const auto& [k, m] : a.manifests()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"__app-acl__", "core", "core:app", "core:event",
                                            "core:image", "core:menu", "core:path", "core:resources",
                                            "core:tray", "core:webview", "core:window", "dialog",
                                            "notification", "opener", "updater"}));
  const PermissionManifest& app = a.manifests().at("__app-acl__");
  EXPECT_FALSE(app.default_set.has_value());
  ASSERT_EQ(app.permissions.size(), 24u);
  const CommandPermission& allow = app.permissions.at("allow-update-progress");
  EXPECT_EQ(allow.commands_allow, std::vector<std::string>{"update_progress"});
  EXPECT_TRUE(allow.commands_deny.empty());
  const CommandPermission& deny = app.permissions.at("deny-open-log");
  EXPECT_EQ(deny.commands_deny, std::vector<std::string>{"open_log"});
  EXPECT_TRUE(deny.commands_allow.empty());
  for (const auto& [id, p] : app.permissions) {
    // No app permission carries a scope, a platform list or a version.
    EXPECT_FALSE(p.scope_allow || p.scope_deny || p.platforms || p.version) << id;
  }
  const PermissionManifest& win = a.manifests().at("core:window");
  for (const char* id : {"allow-close", "allow-internal-toggle-maximize", "allow-is-maximized",
                         "allow-minimize", "allow-start-dragging", "allow-toggle-maximize"}) {
    EXPECT_EQ(win.permissions.count(id), 1u) << id;
  }
  EXPECT_EQ(a.manifests().at("core").default_set->size(), 9u);
  EXPECT_TRUE(a.checks_app_commands());
}

// A pattern needs a scheme and a host. A "*" port leaves port empty to mean any port, and a
// missing port gives 80 for http. Ports 0 and 65536, non-digit ports, paths, user parts and an
// unknown scheme are refused.
TEST(UrlPattern, Compiles) {
  Result<UrlPattern> p = compile_url_pattern("http://127.0.0.1:*");
  ASSERT_TRUE(p.ok());
  EXPECT_EQ(p->scheme, "http");
  EXPECT_EQ(p->host, "127.0.0.1");
  EXPECT_FALSE(p->port.has_value());
  EXPECT_EQ(compile_url_pattern("http://127.0.0.1:8080")->port, uint16_t(8080));
  EXPECT_EQ(compile_url_pattern("http://127.0.0.1")->port, uint16_t(80));
  for (const char* bad : {"", "127.0.0.1:*", "http://", "http://:80", "http://h:0", "http://h:65536",
                          "http://h:8o", "http://h/path", "http://u@h:*", "foo://h"}) {
    EXPECT_FALSE(compile_url_pattern(bad).ok()) << bad;
  }
}

// A grant with an exact port matches only that port, whatever engine port check receives (0 and 1
// here, and even 9001 against a 9001 URL). The window pattern "ma*" admits both main and map.
TEST(CommandAuthority, ExactPortPatternIgnoresTheEnginePort) {
  PageGrant g;
  g.remote = *compile_url_pattern("http://127.0.0.1:9000");
  g.windows = {"ma*"};
  // The constructor takes three maps; here the grant sits in the second, and the later case puts
  // the same grant in the third as well.
  CommandAuthority a({}, {{"x", {g}}}, {});
  EXPECT_TRUE(a.check({"x", "main", "", page_origin("http://127.0.0.1:9000/"), true}, 0).ok());
  EXPECT_TRUE(a.check({"x", "map", "", page_origin("http://127.0.0.1:9000/"), true}, 1).ok());
  EXPECT_FALSE(a.check({"x", "main", "", page_origin("http://127.0.0.1:9001/"), true}, 9001).ok());
  // A denied grant wins over an allowed one.
  CommandAuthority d({}, {{"x", {g}}}, {{"x", {g}}});
  EXPECT_FALSE(d.check({"x", "main", "", page_origin("http://127.0.0.1:9000/"), true}, 0).ok());
}

}  // namespace
}  // namespace pelk
