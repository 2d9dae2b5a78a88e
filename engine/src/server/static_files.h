// The web interface's files, served from the UI folder.
#pragma once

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

/// A reply: status, header fields and the body (empty for HEAD).
struct StaticReply {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

/// Serves a GET or HEAD below `ui_dir`. A folder path ending in "/" serves its
/// index.html; one without the "/" redirects (307). A path that names no file,
/// or whose canonical form would leave the folder, gets the folder's index.html
/// (404 with no body when that is missing too).
StaticReply serve_static(const std::filesystem::path& ui_dir, const StaticRequest& req);

}  // namespace pelk
