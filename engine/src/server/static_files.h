// The web interface's files, served from the UI folder.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace pelk {

/// The request fields that static serving looks at.
struct StaticRequest {
  std::string raw_path;   // as sent, still percent-encoded
  std::string raw_query;  // as sent, without "?"
  bool head = false;      // HEAD: headers only
  std::optional<std::string> range;
  std::optional<std::string> if_modified_since;
  std::optional<std::string> if_unmodified_since;
};

/// The bytes of a file that a reply sends, read piece by piece as they go
/// out, and what the file was when it was chosen: a reply never mixes two
/// files under one name.
struct FileSlice {
  std::filesystem::path path;  // canonical
  uint64_t first = 0;          // the first byte sent
  uint64_t length = 0;         // how many bytes are sent
  uint64_t device = 0, inode = 0, size = 0;
  int64_t mtime_ns = 0;
};

/// A reply: status, header fields, and the file part that is its body (none
/// for HEAD and for replies without a body).
struct StaticReply {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::optional<FileSlice> file;
};

/// The bytes of a reply's file from `offset` (counted from `slice.first`), at
/// most `max` of them, into `out`. False when the file is gone, cannot be
/// read, or is no longer the one that was chosen. The file is open only while
/// it is read.
bool read_piece(const FileSlice& slice, uint64_t offset, size_t max, std::string& out);

/// Serves a GET or HEAD below `ui_dir`. A folder path ending in "/" serves its
/// index.html; one without the "/" redirects (307). A path that names no file,
/// or whose canonical form would leave the folder, gets the folder's index.html
/// (404 with no body when that is missing too).
StaticReply serve_static(const std::filesystem::path& ui_dir, const StaticRequest& req);

}  // namespace pelk
