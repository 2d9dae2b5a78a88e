// The engine's data folder and the files in it that only its owner may read.
#pragma once

#include <sys/types.h>

#include <filesystem>

#include "base/result.h"

namespace pelk {

/// Creates `dir` with every missing parent; folders it makes are 0700. An
/// existing folder is fine, and is tightened to 0700 when others may use it;
/// one that belongs to another user is refused. The error is the system's own
/// message, or that sentence.
Status make_data_folder(const std::filesystem::path& dir);

/// Tightens an existing `path` (a folder or a file; links are followed) to
/// `mode` when its group or others have any access; refuses it with a sentence
/// that calls it `what` when another user owns it. A path that cannot be
/// looked at is left to whoever uses it next.
Status keep_private(const std::filesystem::path& path, mode_t mode, const char* what);

/// Refuses a UI folder that is the data folder `dir`, lies in it or holds it:
/// the web files are served to anyone, without sign-in. Both are compared in
/// their canonical form (a UI folder that does not exist yet as far as it does).
Status check_ui_folder(const std::filesystem::path& ui, const std::filesystem::path& dir);

/// Makes sure `file` exists with mode 0600 (created empty when missing), so a
/// database opened on it later is never readable by others.
Status make_private_file(const std::filesystem::path& file);

}  // namespace pelk
