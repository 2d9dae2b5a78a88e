/*
 * Keeps the engine from running programs that lie inside a mission. At start,
 * keep_missions_off_path notes each mission and rewrites PATH without any entry lying in one, as
 * written or after resolving links. Later lookups go through find_outside_missions, which skips an
 * executable whose real path lies in a noted mission. Noted missions live in one process-wide
 * canonical list under a mutex, so missions added later can be noted too.
 */
#include "workspaces/engine_path.h"

#include <algorithm>
#include <cstdlib>
#include <mutex>
#include <system_error>

#include "base/find_program.h"
#include "workspaces/paths.h"

namespace pelk {
namespace fs = std::filesystem;

namespace {

// True when the PATH folder `entry` is or lies in `mission`.
bool lies_in(const fs::path& mission, const std::string& entry) {
  // PATH treats an empty or relative entry as relative to the current folder, so it is made
  // absolute from there; if that fails, it counts as outside.
  if (entry.empty() || entry[0] != '/') {
    // A relative folder is looked up from wherever the engine stands.
    std::error_code ec;
    fs::path abs = fs::absolute(entry.empty() ? fs::path(".") : fs::path(entry), ec);
    if (ec) return false;
    return lies_in(mission, abs.string());
  }
  // Both forms of the entry are tried against both forms of the mission: entry /m/bin, whose real
  // path is /data/m/bin, matches mission /data/m.
  const fs::path as_given = fs::path(entry).lexically_normal();
  const fs::path real = canon_or_as_is(as_given);
  const fs::path m = mission.lexically_normal(), m_real = canon_or_as_is(mission);
  for (const fs::path& folder : {as_given, real})
    if (path_within(m, folder) || path_within(m_real, folder)) return true;
  return false;
}

// Empty fields are kept ("a::b" gives "a", "", "b"), so lies_in sees them as the current folder.
std::vector<std::string> split_path(const std::string& value) {
  std::vector<std::string> out;
  size_t at = 0;
  for (;;) {
    size_t colon = value.find(':', at);
    out.push_back(value.substr(at, colon == std::string::npos ? std::string::npos : colon - at));
    if (colon == std::string::npos) return out;
    at = colon + 1;
  }
}

}  // namespace

namespace {

struct Missions {
  std::mutex mu;
  std::vector<fs::path> folders;  // GUARDED_BY(mu): canonical
};

// Never destroyed, so calls made while the program exits still find the list.
Missions& missions() {
  static Missions* m = new Missions;
  return *m;
}

}  // namespace

// Folders are stored canonical and once each, matching the canonical program paths that
// lies_in_a_mission compares.
void note_mission_folder(const fs::path& folder) {
  const fs::path f = canon_or_as_is(folder);
  Missions& m = missions();
  std::lock_guard lock(m.mu);
  if (std::find(m.folders.begin(), m.folders.end(), f) == m.folders.end()) m.folders.push_back(f);
}

bool lies_in_a_mission(const std::string& program) {
  const fs::path real = canon_or_as_is(program);
  Missions& m = missions();
  std::lock_guard lock(m.mu);
  for (const auto& f : m.folders)
    if (path_within(f, real)) return true;
  return false;
}

std::optional<std::string> find_outside_missions(const std::string& name, const std::string& path_value) {
  return find_in_path(name, path_value, true, lies_in_a_mission);
}

std::optional<std::string> find_engine_program(const std::string& name) {
  const char* value = std::getenv("PATH");
  auto found = find_outside_missions(name, value ? value : "");
  if (!found) return std::nullopt;
  // The canonical path is returned, not the entry as found on PATH.
  return canon_or_as_is(*found).string();
}

std::vector<std::string> path_folders_in(const fs::path& mission, const std::string& path_value) {
  std::vector<std::string> found;
  if (path_value.empty()) return found;
  for (const auto& entry : split_path(path_value))
    if (lies_in(mission, entry)) found.push_back(entry);
  return found;
}

std::vector<std::string> keep_missions_off_path(const std::vector<fs::path>& missions) {
  const char* value = std::getenv("PATH");
  if (!value || !*value) return {};
  for (const auto& m : missions) note_mission_folder(m);
  std::vector<std::string> dropped, kept;
  for (const auto& entry : split_path(value)) {
    bool in_one = false;
    for (const auto& m : missions) in_one = in_one || lies_in(m, entry);
    (in_one ? dropped : kept).push_back(entry);
  }
  // PATH is left untouched when nothing is dropped.
  if (dropped.empty()) return dropped;
  std::string joined;
  // Kept entries stay in their order, empty ones included.
  for (size_t i = 0; i < kept.size(); ++i) joined += (i ? ":" : "") + kept[i];
  ::setenv("PATH", joined.c_str(), 1);
  return dropped;
}

}  // namespace pelk
