/*
 * Builds an updater from the compiled-in settings, finds a newer release in the manifest,
 * downloads and verifies it, and stages and installs it beside the program's folder. build_updater
 * checks the key and the HTTPS address once, and Updater::check and download then reuse them.
 * stage_release unpacks and checks the verified bytes into a staging folder for swap_in_release,
 * and install_release runs those two steps in order.
 */
#include "update/updater.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/process.h"
#include "base/text.h"
#include "base/text_file.h"
#include "update/http_fetch.h"
#include "update/release_archive.h"
#include "update/semver.h"
#include "update/staging.h"
#include "url/url.h"

#ifndef PELK_UPDATE_PUBKEY
// Without these build defines the key and address are empty, so updates_configured is false and
// build_updater refuses with kNoUpdates.
#define PELK_UPDATE_PUBKEY ""
#endif
#ifndef PELK_UPDATE_ENDPOINT
#define PELK_UPDATE_ENDPOINT ""
#endif

namespace fs = std::filesystem;

namespace pelk::update {
namespace {

constexpr const char* kNoUpdates = "This build doesn't check for updates.";

bool executable_file(const fs::path& p) {
  struct stat st;
  // lstat doesn't follow links, so a link with a program's name fails this check. Only the owner's
  // execute bit is tested.
  return ::lstat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & S_IXUSR);
}

}  // namespace

UpdateSettings builtin_update_settings() {
  // ca_file stays empty in the built-in settings.
  return {PELK_UPDATE_PUBKEY, PELK_UPDATE_ENDPOINT, ""};
}

bool updates_configured(const UpdateSettings& s) { return !trim(s.pubkey).empty() && !trim(s.endpoint).empty(); }

Result<Updater> build_updater(const UpdateSettings& s) {
  std::string key(trim(s.pubkey));
  std::string address(trim(s.endpoint));
  if (key.empty() || address.empty()) return Error(kNoUpdates);
  auto url = parse_absolute_url(address);
  if (!url) return url.error();
  // A non-HTTPS address is refused even when the key is valid.
  if (url->scheme != "https") return Error("The update address isn't HTTPS, so it isn't used.");
  auto parsed = parse_public_key(key);
  if (!parsed) return parsed.error();
  Updater up;
  up.endpoint_ = url->href();
  up.key_ = *parsed;
  up.ca_file_ = s.ca_file;
  return up;
}

Result<std::optional<Manifest>> Updater::check(const std::string& running_version) const {
  FetchOptions o;
  o.ca_file = ca_file_;
  auto r = https_get(endpoint_, o);
  if (!r) return r.error();
  // Status 204 gives none, meaning no release to offer, not an error.
  if (r->status == 204) return std::optional<Manifest>();
  if (r->status < 200 || r->status > 299)
    return Error("Could not fetch a valid release JSON from the remote (status " + std::to_string(r->status) +
                 ").");
  auto m = parse_manifest(r->body);
  if (!m) return m.error();
  auto offered = parse_semver(m->version);
  auto running = parse_semver(running_version);
  // A version that doesn't parse, on either side, counts as nothing newer rather than as an error.
  // For example, offered "1.2.0" against running "1.2.0-beta.1" compares as 1, so 1.2.0 is
  // offered.
  if (!offered || !running || compare_semver(*offered, *running) <= 0) return std::optional<Manifest>();
  return std::optional<Manifest>(std::move(*m));
}

Result<std::string> Updater::download(const Manifest& m,
                                      const std::function<void(uint64_t, std::optional<uint64_t>)>& on_chunk) const {
  FetchOptions o;
  o.ca_file = ca_file_;
  o.total_timeout_s = 0;
  // The download is capped at 512 << 20 = 536870912 bytes (512 MiB).
  o.max_bytes = 512ull << 20;
  o.on_chunk = on_chunk;
  auto r = https_get(m.url, o);
  if (!r) return r.error();
  if (r->status < 200 || r->status > 299) {
    std::string status = std::to_string(r->status);
    if (!r->reason.empty()) status += " " + r->reason;
    return Error("Download request failed with status: " + status);
  }
  auto sig_text = base64_decode(m.signature);
  if (!sig_text) return Error("The update's signature isn't a minisign signature.");
  // The body is handed out only after verify_signature accepts it against the build's key.
  auto ok = verify_signature(key_, *sig_text, r->body);
  if (!ok) return ok.error();
  return std::move(r->body);
}

Result<std::filesystem::path> stage_release(const std::string& archive, const fs::path& app_dir,
                                            const std::string& expected, const std::string& running) {
  // This check comes first, so a release that couldn't be swapped in leaves nothing written beside
  // the folder.
  if (auto possible = swap_possible(app_dir); !possible) return possible.error();
  fs::path staging = staging_folder(app_dir);
  fs::path tarball = staging_archive(app_dir);
  // Every refusal from here on goes through fail, which removes the staging folder and the
  // archive, whichever of them exists.
  auto fail = [&](std::string why) -> Error {
    remove_tree(staging);
    remove_tree(tarball);
    return Error(std::move(why));
  };
  {
    // O_EXCL makes the open fail if the path already exists instead of writing into it; the file
    // is readable and writable by its owner only.
    int fd = ::open(tarball.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) return fail("The update couldn't be written next to the program.");
    bool written = write_all(fd, archive);
    ::close(fd);
    if (!written) return fail("The update couldn't be written next to the program.");
  }
  if (::mkdir(staging.c_str(), 0700) != 0) return fail("The update couldn't be unpacked next to the program.");
  if (auto unpacked = unpack_release(tarball, staging, archive.size()); !unpacked) return fail(unpacked.error().text);
  // The archive is needed only for unpacking; the staging folder is what goes on to the swap.
  remove_tree(tarball);
  if (!executable_file(staging / "pelk_desktop") || !executable_file(staging / "pelk"))
    return fail("The update doesn't hold the PELK programs.");
  // A missing VERSION reads as "", which doesn't parse and so leads to the version-mismatch
  // refusal.
  std::string inside(trim(read_text_file(staging / "VERSION").value_or("")));
  auto in_ver = parse_semver(inside);
  auto want = parse_semver(expected);
  auto cur = parse_semver(running);
  // The unpacked VERSION must equal the manifest's version under semver precedence (for example
  // "1.3.0" and "v1.3.0" match) and must also be newer than the running version.
  if (!in_ver || !want || compare_semver(*in_ver, *want) != 0)
    return fail("The update's version doesn't match its release.");
  if (!cur || compare_semver(*in_ver, *cur) <= 0) return fail("The update isn't newer than this version.");
  return staging;
}

Status install_release(const std::string& archive, const fs::path& app_dir, const std::string& expected,
                       const std::string& running, const std::function<void(const std::string&)>& after_swap) {
  // A staging failure leaves nothing beside the folder. After that, release_swap.h states that
  // swap_in_release removes the staging folder whether it succeeds or fails.
  auto staging = stage_release(archive, app_dir, expected, running);
  if (!staging) return staging.error();
  return swap_in_release(*staging, app_dir, after_swap);
}

}  // namespace pelk::update
