#include "workspaces/engine_path.h"

#include <cstdlib>
#include <system_error>

#include "workspaces/paths.h"

namespace pelk {
namespace fs = std::filesystem;

namespace {

// True when the PATH folder `entry` is or lies in `mission`.
bool lies_in(const fs::path& mission, const std::string& entry) {
  if (entry.empty() || entry[0] != '/') {
    // A relative folder is looked up from wherever the engine stands.
    std::error_code ec;
    fs::path abs = fs::absolute(entry.empty() ? fs::path(".") : fs::path(entry), ec);
    if (ec) return false;
    return lies_in(mission, abs.string());
  }
  const fs::path as_given = fs::path(entry).lexically_normal();
  const fs::path real = canon_or_as_is(as_given);
  const fs::path m = mission.lexically_normal(), m_real = canon_or_as_is(mission);
  for (const fs::path& folder : {as_given, real})
    if (path_within(m, folder) || path_within(m_real, folder)) return true;
  return false;
}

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
  std::vector<std::string> dropped, kept;
  for (const auto& entry : split_path(value)) {
    bool in_one = false;
    for (const auto& m : missions) in_one = in_one || lies_in(m, entry);
    (in_one ? dropped : kept).push_back(entry);
  }
  if (dropped.empty()) return dropped;
  std::string joined;
  for (size_t i = 0; i < kept.size(); ++i) joined += (i ? ":" : "") + kept[i];
  ::setenv("PATH", joined.c_str(), 1);
  return dropped;
}

}  // namespace pelk
