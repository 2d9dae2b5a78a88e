// Semantic versions and their precedence.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pelk::update {

/// major.minor.patch with optional pre-release identifiers (build metadata is ignored).
struct SemVer {
  unsigned long long major = 0, minor = 0, patch = 0;
  std::vector<std::string> pre;
};

/// Parses "1.2.3", "1.2.3-beta.1", "v1.2.3+build"; none when it isn't a version.
std::optional<SemVer> parse_semver(std::string_view text);

/// Negative, zero or positive as a orders before, equal to or after b.
int compare_semver(const SemVer& a, const SemVer& b);

}  // namespace pelk::update
