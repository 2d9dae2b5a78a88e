#include "context/command_authority.h"

#include <fnmatch.h>
#include <glib.h>

#include <cstdlib>
#include <memory>

#include "base/text.h"
#include "context/app_config.h"
#include "url/url.h"

namespace pelk {
namespace {

// The parts of a URL that the checks look at.
struct UrlParts {
  std::string scheme;  // lower case
  std::string host;    // serialised: lower case, IDNA-mapped, IP addresses in their usual form
  int port = -1;       // -1 when the URL names none, or its scheme's default
  bool userinfo = false;
};

std::optional<UrlParts> parse_url(std::string_view text) {
  auto url = parse_absolute_url(text);
  if (!url) return std::nullopt;
  UrlParts p;
  p.scheme = url->scheme;
  p.host = url->host.value_or("");
  p.port = url->port ? int(*url->port) : -1;
  p.userinfo = !url->username.empty() || !url->password.empty();
  return p;
}

int default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  return -1;
}

// With flags 0, '*' and '?' match any characters including '/', and a pattern without wildcards
// matches only the identical label.
bool glob_match(const std::string& pattern, const std::string& label) {
  return fnmatch(pattern.c_str(), label.c_str(), 0) == 0;
}

// A grant matches when any window pattern matches the window label or any webview pattern matches
// the webview label; a grant with both lists empty matches no call.
bool window_matches(const PageGrant& g, const PageCall& call) {
  for (const std::string& p : g.windows) {
    if (glob_match(p, call.window)) return true;
  }
  for (const std::string& p : g.webviews) {
    if (glob_match(p, call.webview)) return true;
  }
  return false;
}

// A remote grant admits the URL when scheme and host match exactly and the port is the
// pattern's; a wildcard port stands for the engine's announced port and nothing else.
bool remote_matches(const UrlPattern& pat, const std::string& url, uint16_t engine_port) {
  std::optional<UrlParts> u = parse_url(url);
  if (!u) return false;
  if (u->scheme != pat.scheme || u->host != pat.host) return false;
  int port = u->port >= 0 ? u->port : default_port(u->scheme);
  if (port <= 0) return false;
  if (pat.port) return port == *pat.port;
  return engine_port != 0 && port == engine_port;
}

bool origin_matches(const PageGrant& g, const PageCall& call, uint16_t engine_port) {
  // A local grant admits only own pages and a remote grant only remote ones; a remote grant
  // without a pattern admits nothing.
  if (g.local) return call.origin.local;
  if (call.origin.local || !g.remote) return false;
  return remote_matches(*g.remote, call.origin.url, engine_port);
}

// The returned pointers point into the grant vectors the authority holds and stay valid only while
// it lives.
std::vector<const PageGrant*> matching(const std::vector<PageGrant>& grants, const PageCall& call,
                                       uint16_t engine_port) {
  std::vector<const PageGrant*> out;
  for (const PageGrant& g : grants) {
    if (origin_matches(g, call, engine_port) && window_matches(g, call)) out.push_back(&g);
  }
  return out;
}

std::string hyphenated(std::string name) {
  for (char& c : name) {
    if (c == '_') c = '-';
  }
  return name;
}

constexpr std::string_view kWindowPrefix = "plugin:window|";

bool window_key(const std::string& key) { return key.rfind(kWindowPrefix, 0) == 0; }

// Each non-window command gets two permissions: "app_ready" gives "allow-app-ready" and
// "deny-app-ready", both naming the key unchanged. A repeated key overwrites the same entries.
PermissionManifest app_manifest(const std::vector<CommandRule>& commands) {
  PermissionManifest m;
  for (const CommandRule& c : commands) {
    if (window_key(c.key)) continue;
    CommandPermission allow;
    allow.identifier = "allow-" + hyphenated(c.key);
    allow.commands_allow = {c.key};
    m.permissions[allow.identifier] = allow;
    CommandPermission deny;
    deny.identifier = "deny-" + hyphenated(c.key);
    deny.commands_deny = {c.key};
    m.permissions[deny.identifier] = deny;
  }
  return m;
}

PermissionManifest window_manifest(const std::vector<CommandRule>& commands) {
  PermissionManifest m;
  for (const CommandRule& c : commands) {
    if (!window_key(c.key)) continue;
    // Strips the prefix, so "plugin:window|minimize" becomes the permission "allow-minimize" for
    // command "minimize"; window commands get no deny permission.
    std::string cmd = c.key.substr(kWindowPrefix.size());
    CommandPermission p;
    p.identifier = "allow-" + hyphenated(cmd);
    p.commands_allow = {cmd};
    m.permissions[p.identifier] = p;
  }
  return m;
}

// A pattern compiled from a constant; a failure is a broken build and ends the thread.
UrlPattern must_compile(std::string_view text) {
  Result<UrlPattern> p = compile_url_pattern(text);
  if (!p) {
    g_error("bad built-in URL pattern %.*s: %s", int(text.size()), text.data(),
            p.error().text.c_str());
    std::abort();
  }
  return *p;
}

}  // namespace

Result<UrlPattern> compile_url_pattern(std::string_view text) {
  size_t sep = text.find("://");
  if (sep == std::string_view::npos || sep == 0) return Error("A URL pattern needs a scheme.");
  UrlPattern p;
  p.scheme = ascii_lower(text.substr(0, sep));
  std::string_view rest = text.substr(sep + 3);
  if (rest.find('/') != std::string_view::npos || rest.find('@') != std::string_view::npos) {
    return Error("A URL pattern names only a scheme, a host and a port.");
  }
  size_t colon = rest.rfind(':');
  std::string_view host = colon == std::string_view::npos ? rest : rest.substr(0, colon);
  if (host.empty()) return Error("A URL pattern needs a host.");
  p.host = std::string(host);
  if (colon == std::string_view::npos) {
    // With no port given, http and ws take 80, https and wss take 443, and any other scheme is
    // refused.
    int d = default_port(p.scheme);
    if (d < 0) return Error("A URL pattern needs a port.");
    p.port = uint16_t(d);
    return p;
  }
  std::string_view port = rest.substr(colon + 1);
  if (port == "*") return p;
  // The port must be up to five digits in 1..65535; "0", "70000", "8o" and an empty port after ':'
  // are refused.
  if (port.empty() || port.size() > 5) return Error("A URL pattern has a bad port.");
  unsigned v = 0;
  for (char c : port) {
    if (c < '0' || c > '9') return Error("A URL pattern has a bad port.");
    v = v * 10 + unsigned(c - '0');
  }
  if (v == 0 || v > 65535) return Error("A URL pattern has a bad port.");
  p.port = uint16_t(v);
  return p;
}

PageOrigin page_origin(std::string_view url) {
  PageOrigin o;
  o.url = std::string(url);
  std::optional<UrlParts> u = parse_url(url);
  o.local = u && u->scheme == kOwnPageScheme && u->host == kOwnPageHost && u->port < 0 &&
            !u->userinfo;
  return o;
}

std::string acl_refusal(std::string_view key) {
  return "Command " + std::string(key) + " not allowed by ACL";
}

CommandAuthority::CommandAuthority(std::map<std::string, PermissionManifest> manifests,
                                   std::map<std::string, std::vector<PageGrant>> allowed,
                                   std::map<std::string, std::vector<PageGrant>> denied)
    : manifests_(std::move(manifests)), allowed_(std::move(allowed)), denied_(std::move(denied)) {}

// Deny grants are checked before allow grants, so a matching deny overrides any allow. An unknown
// key or no matching allow grant is refused, and every refusal carries the same text.
Result<std::vector<const PageGrant*>> CommandAuthority::check(const PageCall& call,
                                                              uint16_t engine_port) const {
  // The bridge lives in top frames only; a call that claims to come from a frame inside
  // a page is refused whatever that frame's address.
  if (!call.main_frame) return Error(acl_refusal(call.key));
  auto d = denied_.find(call.key);
  // build_authority passes an empty deny table, so for an authority it builds this step never
  // refuses.
  if (d != denied_.end() && !matching(d->second, call, engine_port).empty()) {
    return Error(acl_refusal(call.key));
  }
  auto a = allowed_.find(call.key);
  if (a == allowed_.end()) return Error(acl_refusal(call.key));
  std::vector<const PageGrant*> grants = matching(a->second, call, engine_port);
  if (grants.empty()) return Error(acl_refusal(call.key));
  return grants;
}

CommandAuthority build_authority(const std::vector<CommandRule>& commands) {
  std::map<std::string, PermissionManifest> manifests;
  manifests["__app-acl__"] = app_manifest(commands);
  PermissionManifest core;
  core.default_set = std::vector<std::string>{
      "core:app:default",   "core:event:default",     "core:image:default",
      "core:menu:default",  "core:path:default",      "core:resources:default",
      "core:tray:default",  "core:webview:default",   "core:window:default"};
  manifests["core"] = core;
  // These core modules and the plug-ins below get empty manifests; only core:window, set after
  // this loop, holds permissions.
  for (const char* key : {"core:app", "core:event", "core:image", "core:menu", "core:path",
                          "core:resources", "core:tray", "core:webview"}) {
    manifests[key] = PermissionManifest{};
  }
  manifests["core:window"] = window_manifest(commands);
  for (const char* key : {"dialog", "notification", "opener", "updater"}) {
    manifests[key] = PermissionManifest{};
  }

  const UrlPattern engine_pages = must_compile("http://127.0.0.1:*");
  PageGrant local;
  local.local = true;
  local.windows = {"main"};
  PageGrant remote;
  remote.remote = engine_pages;
  remote.windows = {"main"};

  std::map<std::string, std::vector<PageGrant>> allowed;
  for (const CommandRule& c : commands) {
    // Every command may be called from own pages in window "main". The engine-page grant is added
    // only for rules that set engine_pages, and a repeated key appends another pair of grants.
    std::vector<PageGrant>& grants = allowed[c.key];
    grants.push_back(local);
    if (c.engine_pages) grants.push_back(remote);
  }
  return CommandAuthority(std::move(manifests), std::move(allowed), {});
}

}  // namespace pelk
