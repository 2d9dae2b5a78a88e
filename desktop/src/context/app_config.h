// The desktop program's built-in configuration: identity, version, the content
// security policy of its own pages and the updater's settings. Nothing here is read
// from a file at run time; every value is fixed when the program is built.
#pragma once

#include <string>
#include <vector>

#include "base/json.h"

namespace pelk {

/// URI scheme under which the program serves its own embedded pages.
inline constexpr char kOwnPageScheme[] = "pelk";
/// Host of the own-page addresses.
inline constexpr char kOwnPageHost[] = "localhost";
/// Origin of the program's own pages: scheme, "://" and host, no trailing slash.
inline constexpr char kOwnPageOrigin[] = "pelk://localhost";

/// The updater's settings, as the JSON object under the plug-in name "updater".
struct UpdaterSettings {
  std::string pubkey;        // minisign public-key file in base64; empty when the build set none
  std::string install_mode;  // "passive"
};

/// The whole built-in configuration record.
struct AppConfig {
  std::string product_name;                  // "PELK"
  std::string main_binary_name;              // "pelk-desktop"
  std::string version;                       // "0.2.6"
  std::string identifier;                    // reverse-domain application id
  std::string content_security_policy;       // policy of the own pages, without page hashes
  std::string frontend_dist;                 // folder of the embedded pages, from desktop/
  std::vector<std::string> bundle_icons;     // icon files of the bundle, in order
  std::vector<std::string> external_bin;     // programs shipped beside the shell
  UpdaterSettings updater;                   // plug-in settings under "updater"
};

/// The content security policy of the own pages (seven directives, no page hashes).
std::string content_security_policy();

/// The built-in update key (minisign public key, base64), trimmed; empty when unset.
std::string update_pubkey();

/// The configuration record, made from constants; never fails.
AppConfig app_config();

/// The plug-in settings as JSON: {"updater": {"pubkey": ..., "windows": {"installMode": ...}}}.
Json plugin_settings(const AppConfig& config);

}  // namespace pelk
