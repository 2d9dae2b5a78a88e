/*
 * Checks .pelk in a mission and its worktrees, removing and broken folders with symlink_status,
 * which follows no link, and gives a clause naming the first that is a link or no folder; missing
 * ones pass.
 */
#include "workspaces/engine_folders.h"

#include <system_error>

#include "workspaces/git.h"

namespace pelk {
namespace fs = std::filesystem;

std::optional<std::string> unsound_engine_folder(const fs::path& mission) {
  const fs::path top = fs::path(plain_path(mission)) / ".pelk";
  for (const fs::path& p : {top, top / "worktrees", top / "removing", top / "broken"}) {
    std::error_code ec;
    auto kind = fs::symlink_status(p, ec).type();
    if (kind == fs::file_type::not_found || kind == fs::file_type::directory) continue;
    return p.string() + " is " + (kind == fs::file_type::symlink ? "a link" : "no folder") +
           ", so the engine keeps no member's copy through it";
  }
  return std::nullopt;
}

}  // namespace pelk
