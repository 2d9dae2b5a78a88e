// The application context: the configuration, the embedded pages, the package
// information and the command authority, built once at start-up.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "context/app_config.h"
#include "context/command_authority.h"
#include "context/page_assets.h"

namespace pelk {

/// A semantic version (major.minor.patch, optional pre-release and build parts).
struct SemVer {
  uint64_t major = 0;
  uint64_t minor = 0;
  uint64_t patch = 0;
  std::string pre;
  std::string build;
};

/// Parses "1.2.3", "1.2.3-rc.1+b5"; an error for anything else.
Result<SemVer> parse_semver(std::string_view text);

/// Compares two versions by semantic-version precedence: <0, 0 or >0.
int compare_semver(const SemVer& a, const SemVer& b);

/// What the framework reports about the package at run time.
struct PackageInfo {
  std::string product_name;  // "PELK"
  SemVer version;            // 0.2.6
  std::string authors;       // empty
  std::string description;
  std::string package_name;  // "pelk-desktop"
};

/// Everything the shell runs with.
struct AppContext {
  AppConfig config;
  std::vector<PageAsset> assets;                    // copy of the asset table
  std::optional<std::string> default_window_icon;   // PNG bytes of the program's icon
  PackageInfo package;
  CommandAuthority authority;

  /// Decompressed bytes of one of the context's assets (exact, case-sensitive path).
  std::optional<std::string> asset(std::string_view path) const;
};

/// Builds the context from the asset table and the page commands' rules; every
/// value is a constant of the build.
AppContext build_context(std::span<const PageAsset> assets, const std::vector<CommandRule>& commands);

}  // namespace pelk
