// What the own-page scheme handler answers for one request: the file, its content
// type and, for a page, its content security policy with the script hashes and a
// fresh style nonce.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "context/page_assets.h"

namespace pelk {

/// One response of the own-page scheme.
struct PageResponse {
  std::string body;          // the file's bytes (for a page: with the nonce on its style elements)
  std::string content_type;  // e.g. "text/html; charset=utf-8"
  std::string csp;           // Content-Security-Policy header value; empty for non-pages
};

/// Content type for a file path by its extension; "application/octet-stream" otherwise.
std::string content_type_for(std::string_view path);

/// The policy for one page: the base policy with `script_hashes` added to script-src
/// and "'nonce-<nonce>'" added to style-src.
std::string page_policy(std::span<const std::string> script_hashes, std::string_view nonce);

/// Adds nonce="<nonce>" to every <style> start tag of an HTML page.
std::string add_style_nonce(std::string_view html, std::string_view nonce);

/// The response for `path` (the URI path, e.g. "/index.html") of the built-in table;
/// none when no such file exists. Pages get a fresh nonce on every call.
std::optional<PageResponse> own_page_response(std::string_view path);

/// `own_page_response` for another table and set of script hashes (used by tests).
std::optional<PageResponse> own_page_response_from(std::span<const PageAsset> table,
                                                   std::span<const std::string> script_hashes,
                                                   std::string_view path);

}  // namespace pelk
