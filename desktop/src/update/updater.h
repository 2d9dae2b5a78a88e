// Finding, fetching, verifying and installing a release of the desktop program.
//
// A release for Linux is a gzip-compressed tar archive of the program's folder
// ("pelk_desktop", "pelk", "ui/" and a "VERSION" file), listed in the manifest
// under "linux-x86_64". Installing unpacks it beside the running folder, checks
// it, and swaps its entries into the folder one by one (release_swap.h).
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "base/result.h"
#include "update/manifest.h"
#include "update/minisign.h"
#include "update/release_swap.h"

namespace pelk::update {

/// The update key and manifest address of this build (trimmed before use).
struct UpdateSettings {
  std::string pubkey;    // base64 text of a minisign public-key file
  std::string endpoint;  // the manifest's HTTPS address
  std::string ca_file;   // tests only: a certificate authority to trust
};

/// The settings compiled into this program, and nothing else: no variable of
/// the environment names a release source.
UpdateSettings builtin_update_settings();

/// True when both the key and the address are set (neither is checked further).
bool updates_configured(const UpdateSettings& s);

/// A ready updater for one address and key.
class Updater {
 public:
  /// The newer release the manifest offers, none when there is none (204, or not newer).
  Result<std::optional<Manifest>> check(const std::string& running_version) const;
  /// Downloads the release and verifies its signature; gives the verified bytes.
  Result<std::string> download(const Manifest& m,
                               const std::function<void(uint64_t, std::optional<uint64_t>)>& on_chunk) const;

 private:
  friend Result<Updater> build_updater(const UpdateSettings&);
  std::string endpoint_;
  MinisignKey key_;
  std::string ca_file_;
};

/// Builds the updater, or gives the reason why this build can't check for updates.
Result<Updater> build_updater(const UpdateSettings& s);

/// Checks that a release can be swapped in (swap_possible), unpacks a verified
/// release beside `app_dir` into a staging folder and checks it as
/// install_release does, leaving the program's folder untouched: the
/// staging folder, for swap_in_release, or why the release is refused (and
/// nothing is left beside the folder).
Result<std::filesystem::path> stage_release(const std::string& archive, const std::filesystem::path& app_dir,
                                            const std::string& expected, const std::string& running);

/// Unpacks a verified release beside `app_dir` (after checking what it holds
/// and its unpacked size, release_archive.h), checks that it holds both
/// programs and that its VERSION equals `expected` and is newer than `running`,
/// then swaps its entries into `app_dir` (`after_swap` runs after each one).
/// On failure nothing is left changed.
Status install_release(const std::string& archive, const std::filesystem::path& app_dir,
                       const std::string& expected, const std::string& running,
                       const std::function<void(const std::string&)>& after_swap = nullptr);

}  // namespace pelk::update
