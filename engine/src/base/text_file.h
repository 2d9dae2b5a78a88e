// Reading and writing small text files whole: settings, tokens, version stamps.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace pelk {

/// The whole file as UTF-8 text; none when it is missing, unreadable or not UTF-8.
std::optional<std::string> read_text_file(const std::filesystem::path& p);

/// At most the first `limit` bytes of the regular file at `p`; none when it
/// can't be opened or is no regular file (a FIFO or a device is never waited on).
std::optional<std::string> read_regular_file(const std::filesystem::path& p, size_t limit);

/// Replaces `file` with `text` in one step (a new file renamed over it),
/// readable by its owner only. The error is the system's message.
Status write_private_file(const std::filesystem::path& file, std::string_view text);

}  // namespace pelk
