// The engine log "engine.log": the engine's standard error, its other output
// lines and the shell's restart lines, all appended to one file.
#pragma once

#include <string>
#include <string_view>

#include "base/result.h"

namespace pelk {

/// Creates the data folder (0700) with its parents; "Can't make {}: {}" on failure.
Status make_data_folder(const std::string& folder);

/// Opens the log for appending, creating it (0600) when missing; never
/// truncates. The descriptor is close-on-exec. "Can't open {}: {}" on failure.
Result<int> open_log_for_append(const std::string& path);

/// Appends `text` to an existing log; a missing file or a failed write is
/// skipped without a report.
void append_to_existing_log(const std::string& path, std::string_view text);

/// The page command: opens the log with the system's handler for it; the
/// engine paths' error, "There is no log yet." or the opener's error.
Status open_log();

}  // namespace pelk
