// The engine token, kept in the file "token" of the data folder.
#pragma once

#include <filesystem>
#include <string>

#include "base/result.h"

namespace pelk {

/// The token of `data_dir`/token, trimmed, when it holds at least 32 bytes;
/// otherwise a new random token written there (mode 0600, replaced atomically).
Result<std::string> load_or_make_token(const std::filesystem::path& data_dir);

}  // namespace pelk
