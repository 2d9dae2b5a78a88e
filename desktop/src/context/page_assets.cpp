/*
 * Gives access to the page table and script hashes generated at build time, and decompresses
 * entries on request. find_page_asset scans the table for the exact path, where the first match
 * wins. It decompresses that entry on every call, so a damaged entry looks the same as a missing
 * one.
 */
#include "context/page_assets.h"

#include <brotli/decode.h>

#include "page_assets_data.h"  // generated from desktop/boot when the program is built

namespace pelk {

std::span<const PageAsset> embedded_page_assets() {
  return std::span<const PageAsset>(generated::kPageAssets);
}

std::vector<std::string> embedded_script_hashes() {
  std::vector<std::string> out;
  for (std::string_view h : generated::kScriptHashes) out.emplace_back(h);
  return out;
}

std::optional<std::string> brotli_decompress(std::string_view data) {
  BrotliDecoderState* st = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
  if (!st) return std::nullopt;
  std::string out;
  const uint8_t* next_in = reinterpret_cast<const uint8_t*>(data.data());
  size_t avail_in = data.size();
  BrotliDecoderResult r = BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT;
  // Each pass offers a fresh 16 KiB buffer and keeps what was written, so 40000 output bytes
  // arrive as 16384, 16384 and 7232. Any result other than needs-more-output ends the loop.
  while (r == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) {
    uint8_t buf[16384];
    uint8_t* next_out = buf;
    size_t avail_out = sizeof buf;
    r = BrotliDecoderDecompressStream(st, &avail_in, &next_in, &avail_out, &next_out, nullptr);
    out.append(reinterpret_cast<const char*>(buf), sizeof buf - avail_out);
  }
  // A stream that ends early asks for more input; bytes after its end are damage too.
  bool ok = r == BROTLI_DECODER_RESULT_SUCCESS && avail_in == 0;
  // The decoder is freed on success and failure alike.
  BrotliDecoderDestroyInstance(st);
  if (!ok) return std::nullopt;
  return out;
}

std::optional<std::string> find_page_asset(std::span<const PageAsset> table, std::string_view path) {
  for (const PageAsset& a : table) {
    if (a.path == path) return brotli_decompress(a.data);
  }
  return std::nullopt;
}

std::optional<std::string> page_asset(std::string_view path) {
  return find_page_asset(embedded_page_assets(), path);
}

}  // namespace pelk
