// The engine's data folder and the files in it that only its owner may read.
#pragma once

#include <filesystem>

#include "base/result.h"

namespace pelk {

/// Creates `dir` with every missing parent; folders it makes are 0700. An
/// existing folder is fine. The error is the system's own message.
Status make_data_folder(const std::filesystem::path& dir);

/// Makes sure `file` exists with mode 0600 (created empty when missing), so a
/// database opened on it later is never readable by others.
Status make_private_file(const std::filesystem::path& file);

}  // namespace pelk
