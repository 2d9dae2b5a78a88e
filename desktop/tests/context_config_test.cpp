/*
 * Checks the app's fixed configuration: the exact content security policy and the order of its
 * directives, the identity and bundle fields, and the updater settings as JSON. It also covers
 * semantic version parsing and ordering, and building the app context from the embedded page
 * assets and command rules, both with and without the picture asset.
 */
#include <gtest/gtest.h>

#include "context/app_config.h"
#include "context/app_context.h"
#include "shell/page_commands.h"

namespace pelk {
namespace {

TEST(AppConfig, PolicyTextHasTheSevenDirectivesInOrder) {
  EXPECT_EQ(content_security_policy(),
            "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; "
            "img-src 'self' data:; connect-src 'self' ipc: pelk://localhost "
            "http://127.0.0.1:* ws://127.0.0.1:*; object-src 'none'; base-uri 'none'");
  // Directive names in order, each separated by "; " with nothing after the last.
  std::string csp = content_security_policy();
  std::vector<std::string> names;
  // Splits on "; ". Each piece must be non-empty and must not end in ';', so a doubled separator
  // or a trailing semicolon fails; a directive's name is its text up to the first space.
  size_t start = 0;
  while (true) {
    size_t end = csp.find("; ", start);
    std::string d = csp.substr(start, end == std::string::npos ? std::string::npos : end - start);
    ASSERT_FALSE(d.empty());
    ASSERT_NE(d.back(), ';');
    names.push_back(d.substr(0, d.find(' ')));
    if (end == std::string::npos) break;
    // Steps over the two-character separator.
    start = end + 2;
  }
  EXPECT_EQ(names, (std::vector<std::string>{"default-src", "script-src", "style-src", "img-src",
                                             "connect-src", "object-src", "base-uri"}));
}

TEST(AppConfig, IdentityAndBundle) {
  AppConfig c = app_config();
  EXPECT_EQ(c.product_name, "PELK");
  EXPECT_EQ(c.main_binary_name, "pelk-desktop");
  EXPECT_EQ(c.version, "0.2.6");
  EXPECT_EQ(c.version, PELK_VERSION);  // the engine and the shell carry one version
  EXPECT_FALSE(c.identifier.empty());
  EXPECT_EQ(c.content_security_policy, content_security_policy());
  EXPECT_EQ(c.bundle_icons.size(), 5u);
  EXPECT_EQ(c.external_bin, std::vector<std::string>{"binaries/pelk"});
}

TEST(AppConfig, UpdaterSettingsAsJson) {
  AppConfig c = app_config();
  c.updater.pubkey = "KEY";
  // Only the updater appears, carrying the pubkey set above and passive as installMode under its
  // windows key.
  EXPECT_EQ(dump_json(plugin_settings(c)),
            R"({"updater":{"pubkey":"KEY","windows":{"installMode":"passive"}}})");
  EXPECT_EQ(app_config().updater.pubkey, update_pubkey());
}

TEST(SemVer, ParsesAndOrders) {
  Result<SemVer> v = parse_semver("0.2.6");
  ASSERT_TRUE(v.ok());
  EXPECT_EQ(v->major, 0u);
  EXPECT_EQ(v->minor, 2u);
  EXPECT_EQ(v->patch, 6u);

  // Refused: too few or too many parts, a leading zero, a non-numeric part, a prefix letter, an
  // empty pre-release or build part, a numeric pre-release identifier with a leading zero, an
  // empty identifier, and leading whitespace.
  for (const char* bad : {"", "0.2", "0.2.6.1", "01.2.3", "0.2.x", "v0.2.6", "0.2.6-", "0.2.6+",
                          "0.2.6-01", "0.2.6-a..b", " 0.2.6"}) {
    EXPECT_FALSE(parse_semver(bad).ok()) << bad;
  }
  // Each pair in rising order.
  const char* order[] = {"0.2.5", "0.2.6-alpha", "0.2.6-alpha.1", "0.2.6-alpha.beta",
                         "0.2.6-beta.2", "0.2.6-beta.11", "0.2.6-rc.1", "0.2.6", "0.2.10", "0.10.0",
                         "1.0.0"};
  for (size_t i = 0; i + 1 < std::size(order); ++i) {
    SemVer a = *parse_semver(order[i]), b = *parse_semver(order[i + 1]);
    EXPECT_LT(compare_semver(a, b), 0) << order[i] << " < " << order[i + 1];
    EXPECT_GT(compare_semver(b, a), 0) << order[i + 1] << " > " << order[i];
  }
  // Build metadata plays no part in the comparison.
  EXPECT_EQ(compare_semver(*parse_semver("0.2.6+b1"), *parse_semver("0.2.6+b2")), 0);
}

TEST(AppContext, BuiltFromTheTable) {
  AppContext ctx = build_context(embedded_page_assets(), page_command_rules());
  EXPECT_EQ(ctx.package.product_name, "PELK");
  EXPECT_EQ(ctx.package.package_name, "pelk-desktop");
  EXPECT_EQ(ctx.package.authors, "");
  EXPECT_EQ(ctx.package.description, "PELK desktop shell: runs the pelk engine and opens a window on it");
  EXPECT_EQ(compare_semver(ctx.package.version, *parse_semver("0.2.6")), 0);
  EXPECT_EQ(ctx.assets.size(), embedded_page_assets().size());
  EXPECT_EQ(ctx.asset("/index.html"), page_asset("/index.html"));
  ASSERT_TRUE(ctx.default_window_icon.has_value());
  // Bytes 1 to 3 of a PNG file read "PNG", so the icon holds the picture file's raw bytes.
  EXPECT_EQ(ctx.default_window_icon->substr(1, 3), "PNG");
  EXPECT_TRUE(ctx.authority.check({"app_ready", "main", "main", page_origin("pelk://localhost/index.html")}, 0).ok());

  // Without a picture there is no icon, and the context is still built.
  PageAsset only_page[] = {embedded_page_assets()[0]};
  AppContext bare = build_context(only_page, page_command_rules());
  EXPECT_FALSE(bare.default_window_icon.has_value());
  EXPECT_EQ(bare.assets.size(), 1u);
}

}  // namespace
}  // namespace pelk
