// Which page may call which of the shell's commands. The command bridge asks the
// authority about every call from a page before the shell's dispatcher sees it.
// The table is built once at start-up and is read-only afterwards.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/result.h"

namespace pelk {

/// One named permission of a manifest.
struct CommandPermission {
  std::string identifier;
  std::vector<std::string> commands_allow;
  std::vector<std::string> commands_deny;
  std::optional<std::vector<Json>> scope_allow;
  std::optional<std::vector<Json>> scope_deny;
  std::optional<std::vector<std::string>> platforms;  // none: every platform
  std::optional<uint32_t> version;
};

/// What one plug-in, the framework's core or the program itself declares.
struct PermissionManifest {
  std::optional<std::vector<std::string>> default_set;  // identifiers of the "default" set
  std::map<std::string, CommandPermission> permissions;  // by identifier
  std::map<std::string, std::vector<std::string>> permission_sets;
};

/// A compiled URL pattern such as "http://127.0.0.1:*": scheme and host exact, the
/// port exact or any ("*"); path, query and fragment are not looked at.
struct UrlPattern {
  std::string scheme;
  std::string host;
  std::optional<uint16_t> port;  // none: any port
};

/// Compiles a pattern of the form "<scheme>://<host>[:<port>|:*]".
Result<UrlPattern> compile_url_pattern(std::string_view text);

/// Where the calling page came from.
struct PageOrigin {
  bool local = false;  // loaded from the program's own embedded pages
  std::string url;     // the page's current URL
};

/// Classifies a page URL: the own-page origin ("pelk://localhost/…") is local,
/// everything else remote.
PageOrigin page_origin(std::string_view url);

/// One grant of one command.
struct PageGrant {
  bool local = false;                       // true: own pages; false: remote pages
  std::optional<UrlPattern> remote;         // pattern of a remote grant
  std::vector<std::string> windows;         // glob patterns of window labels
  std::vector<std::string> webviews;        // glob patterns of webview labels
};

/// One call from a page, as the bridge sees it.
struct PageCall {
  std::string key;          // "app_ready", or "plugin:window|minimize" for window commands
  std::string window;       // label of the calling window
  std::string webview;      // label of the calling webview
  PageOrigin origin;        // the calling page
  bool main_frame = true;   // false when the call comes from an iframe
};

/// The text a refused call fails with: "Command <key> not allowed by ACL".
std::string acl_refusal(std::string_view key);

/// Who may call one page command: the shell's own pages always; pages of the
/// running engine when `engine_pages`. Window commands are keyed
/// "plugin:window|<name>", the shell's own by their name.
struct CommandRule {
  std::string key;
  bool engine_pages = false;
};

/// The table of manifests and grants.
class CommandAuthority {
 public:
  CommandAuthority() = default;
  CommandAuthority(std::map<std::string, PermissionManifest> manifests,
                   std::map<std::string, std::vector<PageGrant>> allowed,
                   std::map<std::string, std::vector<PageGrant>> denied);

  /// Decides one call. `engine_port` is the port the engine announced last (0 when no
  /// engine is up): remote grants admit pages on 127.0.0.1 at that port only.
  /// Returns the matching grants, or the refusal text.
  Result<std::vector<const PageGrant*>> check(const PageCall& call, uint16_t engine_port) const;

  /// The manifests by key.
  const std::map<std::string, PermissionManifest>& manifests() const { return manifests_; }
  /// The grant table by command key.
  const std::map<std::string, std::vector<PageGrant>>& allowed() const { return allowed_; }
  /// The shell's own commands are subject to the check (always on).
  bool checks_app_commands() const { return true; }

 private:
  std::map<std::string, PermissionManifest> manifests_;
  std::map<std::string, std::vector<PageGrant>> allowed_;
  std::map<std::string, std::vector<PageGrant>> denied_;
};

/// The program's authority over `commands`: its own manifest, the framework's
/// and plug-ins' manifests and the grant table for window `main`.
CommandAuthority build_authority(const std::vector<CommandRule>& commands);

}  // namespace pelk
