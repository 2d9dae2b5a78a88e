// The self-update commands of the page: the version and, once updates are set
// up in a build, checking for, installing and following an update.
#pragma once

#include "base/json.h"
#include "shell/page_commands.h"
#include "shell/shell.h"

namespace pelk {

/// {"failed": text or null, "updates": bool, "version": text}; clears the failure.
Json app_version(Shell& shell);

/// Checks the update manifest; answers null or the update's description.
void update_check(Shell& shell, Reply reply);

/// Downloads and installs the update.
void update_install(Shell& shell, Reply reply);

/// {"done", "phase", "total"} of the download under way.
Json update_progress(Shell& shell);

/// Keeps `message` as the last update failure, which app_version reports once.
void note_update_failure(Shell& shell, const std::string& message);

}  // namespace pelk
