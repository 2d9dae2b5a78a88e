// HTTPS requests for the updater (libcurl): https only, redirects included,
// with time limits and a cap on the size of the body.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "base/result.h"

namespace pelk::update {

struct FetchOptions {
  std::string ca_file;              // a certificate authority file; empty: the system's
  long connect_timeout_s = 15;
  long total_timeout_s = 30;        // 0: none (large downloads rely on the speed limit)
  uint64_t max_bytes = 1 << 20;
  // Called for every chunk with its length and the announced size (none when absent).
  std::function<void(uint64_t chunk, std::optional<uint64_t> total)> on_chunk;
};

struct FetchResult {
  long status = 0;
  std::string reason;  // the status line's reason phrase
  std::string body;
};

/// Fetches `url` with GET. Network failures, a non-HTTPS address or redirect,
/// and an over-long body are errors; any HTTP status is a result.
Result<FetchResult> https_get(const std::string& url, const FetchOptions& opts);

}  // namespace pelk::update
