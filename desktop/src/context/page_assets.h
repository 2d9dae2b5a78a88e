// The program's embedded pages: six files compressed with Brotli when the program is
// built, decompressed every time a window asks for one.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace pelk {

/// One embedded file: its path ("/index.html") and its bytes as one Brotli stream.
struct PageAsset {
  std::string_view path;
  std::string_view data;
};

/// The table compiled into the program.
std::span<const PageAsset> embedded_page_assets();

/// CSP sources ("'sha256-…'") of the page scripts: boot.js first, then splash.js.
std::vector<std::string> embedded_script_hashes();

/// Decompressed bytes of the file at `path` in `table`; none for any other path.
/// The match is exact and case-sensitive. Nothing is cached.
std::optional<std::string> find_page_asset(std::span<const PageAsset> table, std::string_view path);

/// `find_page_asset` on the built-in table.
std::optional<std::string> page_asset(std::string_view path);

/// Decompresses one Brotli stream; none when it is damaged or incomplete.
std::optional<std::string> brotli_decompress(std::string_view data);

}  // namespace pelk
