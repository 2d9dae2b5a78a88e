// Checking a release archive before it is unpacked, and unpacking it.
//
// tar itself lists the archive first (so the names checked are the names it
// will write), and the release is taken only when it holds nothing but
// regular files, folders and links that stay inside it, each once, and when
// it fits in the unpacked size allowed for its archive. Every tar run ends
// with the program, however the program ends.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace pelk::update {

/// One entry of an archive as `tar --list --verbose` shows it.
struct ArchiveEntry {
  char type = 0;     // '-' file, 'd' folder, 'l' symbolic link, 'h' hard link, else another kind
  std::string mode;  // as shown, e.g. "-rwxr-xr-x"
  uint64_t size = 0;
  std::string name;  // as stored in the archive
  std::string link;  // a link's target
};

/// Reads the output of `tar --list --verbose --numeric-owner --quoting-style=c`.
Result<std::vector<ArchiveEntry>> parse_listing(std::string_view text);

/// The most a release may take unpacked when its archive has `archive_bytes`:
/// 16 times the archive, at least 64 MiB and at most 1 GiB.
uint64_t unpacked_cap(uint64_t archive_bytes);

/// Refuses, with a sentence, a release that holds anything but regular files,
/// folders and links that stay inside it, or that would take more than `cap`
/// bytes unpacked.
Status check_release_entries(const std::vector<ArchiveEntry>& entries, uint64_t cap);

/// Lists and checks the release archive at `tarball` (of `archive_bytes`
/// bytes), then unpacks it into the empty folder `into`.
Status unpack_release(const std::filesystem::path& tarball, const std::filesystem::path& into,
                      uint64_t archive_bytes);

}  // namespace pelk::update
