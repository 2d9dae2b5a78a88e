/*
 * Parses and orders semantic versions and assembles the AppContext the shell runs with.
 * parse_semver takes off the build part after the first '+', then the pre-release part after the
 * first remaining '-', and requires exactly three numeric core parts. numeric_part and
 * valid_identifiers hold the identifier rules that both the parser and the comparison use.
 * compare_semver ranks by the core numbers and then the pre-release identifiers, never by the
 * build part. build_context fills the context from the built-in configuration and stops the
 * program if the built-in version does not parse.
 */
#include "context/app_context.h"

#include <glib.h>

#include <cstdlib>

#include "text/split.h"

namespace pelk {
namespace {

// A numeric identifier: digits only, no leading zero unless it is "0".
std::optional<uint64_t> numeric_part(std::string_view s) {
  // At most 19 digits keeps v below 10^19, under the uint64_t limit, so the loop cannot overflow;
  // "01" is refused and "0" is accepted.
  if (s.empty() || s.size() > 19 || (s.size() > 1 && s[0] == '0')) return std::nullopt;
  uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + uint64_t(c - '0');
  }
  return v;
}

// Dot-separated identifiers of [0-9A-Za-z-], none empty.
bool valid_identifiers(std::string_view s) {
  if (s.empty()) return false;
  size_t len = 0;
  for (char c : s) {
    if (c == '.') {
      // An empty identifier, as in ".a" or "a..b", is refused here; a trailing dot is caught by
      // the final test.
      if (len == 0) return false;
      len = 0;
      continue;
    }
    bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
    if (!ok) return false;
    ++len;
  }
  return len > 0;
}

}  // namespace

Result<SemVer> parse_semver(std::string_view text) {
  const Error bad("Not a version.");
  SemVer v;
  std::string_view core = text;
  size_t plus = core.find('+');
  if (plus != std::string_view::npos) {
    v.build = std::string(core.substr(plus + 1));
    if (!valid_identifiers(v.build)) return bad;
    core = core.substr(0, plus);
  }
  // Only the first '-' splits, so "1.2.3-rc-1" gives the pre-release "rc-1".
  size_t dash = core.find('-');
  if (dash != std::string_view::npos) {
    v.pre = std::string(core.substr(dash + 1));
    if (!valid_identifiers(v.pre)) return bad;
    for (std::string_view id : split_on(v.pre, '.')) {
      bool digits = id.find_first_not_of("0123456789") == std::string_view::npos;
      // An all-digit pre-release identifier must also pass numeric_part, so "rc.01" is refused,
      // while "0a" counts as alphanumeric and is allowed.
      if (digits && !numeric_part(id)) return bad;
    }
    core = core.substr(0, dash);
  }
  std::vector<std::string_view> parts = split_on(core, '.');
  if (parts.size() != 3) return bad;
  std::optional<uint64_t> n[3];
  for (int i = 0; i < 3; ++i) {
    n[i] = numeric_part(parts[size_t(i)]);
    if (!n[i]) return bad;
  }
  v.major = *n[0];
  v.minor = *n[1];
  v.patch = *n[2];
  return v;
}

int compare_semver(const SemVer& a, const SemVer& b) {
  if (a.major != b.major) return a.major < b.major ? -1 : 1;
  if (a.minor != b.minor) return a.minor < b.minor ? -1 : 1;
  if (a.patch != b.patch) return a.patch < b.patch ? -1 : 1;
  if (a.pre.empty() || b.pre.empty()) {
    if (a.pre.empty() && b.pre.empty()) return 0;
    return a.pre.empty() ? 1 : -1;  // a release ranks above its pre-releases
  }
  // Both sides have a pre-release, so identifiers are compared pairwise: numerically when both
  // parse as numbers, otherwise as byte strings.
  std::vector<std::string_view> x = split_on(a.pre, '.'), y = split_on(b.pre, '.');
  for (size_t i = 0; i < x.size() && i < y.size(); ++i) {
    std::optional<uint64_t> nx = numeric_part(x[i]), ny = numeric_part(y[i]);
    if (nx && ny) {
      if (*nx != *ny) return *nx < *ny ? -1 : 1;
    } else if (nx || ny) {
      return nx ? -1 : 1;  // numeric identifiers rank below alphanumeric ones
    } else if (x[i] != y[i]) {
      return x[i] < y[i] ? -1 : 1;
    }
  }
  // When all shared identifiers are equal, the longer list ranks higher, so "rc" < "rc.1"; equal
  // lengths give 0 whatever the build parts.
  if (x.size() == y.size()) return 0;
  return x.size() < y.size() ? -1 : 1;
}

std::optional<std::string> AppContext::asset(std::string_view path) const {
  return find_page_asset(assets, path);
}

AppContext build_context(std::span<const PageAsset> assets, const std::vector<CommandRule>& commands) {
  AppContext ctx;
  ctx.config = app_config();
  // Copies the PageAsset entries, which are views, so the compressed bytes themselves are not
  // duplicated.
  ctx.assets.assign(assets.begin(), assets.end());
  Result<SemVer> version = parse_semver(ctx.config.version);
  if (!version) {
    g_error("the built-in version %s does not parse", ctx.config.version.c_str());
    std::abort();
  }
  ctx.package.product_name = ctx.config.product_name;
  ctx.package.version = *version;
  ctx.package.authors = "";
  ctx.package.description = "PELK desktop shell: runs the pelk engine and opens a window on it";
  ctx.package.package_name = "pelk-desktop";
  // The program's icon is its own picture; without it windows keep the system's icon.
  ctx.default_window_icon = find_page_asset(assets, "/handshake.png");
  // An icon that decompresses to no bytes counts as no icon.
  if (ctx.default_window_icon && ctx.default_window_icon->empty()) ctx.default_window_icon.reset();
  ctx.authority = build_authority(commands);
  return ctx;
}

}  // namespace pelk
