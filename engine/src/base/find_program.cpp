/*
 * Walks a colon-separated PATH value folder by folder, looking for a regular file of the given
 * name. Execute permission can be required, and a callback can pass over candidates. The two
 * find_program forms take PATH from a map or from the process environment. locate_program resolves
 * a name containing a slash against a working folder instead of searching.
 */
#include "base/find_program.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

namespace pelk {
namespace {

// stat follows links, so a link to a regular file counts; access with X_OK checks execute
// permission.
bool executable_file(const std::string& p, bool runnable = true) {
  struct stat st;
  if (::stat(p.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  return !runnable || ::access(p.c_str(), X_OK) == 0;
}

}  // namespace

std::optional<std::string> find_in_path(const std::string& name, const std::string& path_value, bool runnable,
                                        const std::function<bool(const std::string&)>& passed_over) {
  if (name.empty()) return std::nullopt;
  size_t start = 0;
  // The <= keeps the empty entry after a trailing colon in view: "/bin:" yields "/bin", then ""
  // (skipped), and start becomes 6, ending the loop.
  while (start <= path_value.size()) {
    size_t end = path_value.find(':', start);
    if (end == std::string::npos) end = path_value.size();
    std::string dir = path_value.substr(start, end - start);
    start = end + 1;
    if (dir.empty() || dir[0] != '/') continue;  // empty and relative entries are never searched
    std::string candidate = (std::filesystem::path(dir) / name).string();
    if (executable_file(candidate, runnable) && !(passed_over && passed_over(candidate))) return candidate;
  }
  return std::nullopt;
}

std::optional<std::string> find_program(const std::string& name, const std::map<std::string, std::string>& env) {
  auto path = env.find("PATH");
  if (path == env.end()) return std::nullopt;
  // The map form always requires an executable file.
  return find_in_path(name, path->second);
}

std::optional<std::string> find_program(const std::string& name, bool runnable) {
  const char* path = std::getenv("PATH");
  if (!path) return std::nullopt;
  return find_in_path(name, path, runnable);
}

std::optional<std::string> locate_program(const std::string& name, const std::filesystem::path& cwd,
                                          bool runnable) {
  // A name without a slash is searched on PATH, and cwd plays no part.
  if (name.find('/') == std::string::npos) return find_program(name, runnable);
  std::filesystem::path p = name;
  if (p.is_relative()) p = cwd / p;
  // A path is taken as it is, without the absolute-folder rule that PATH entries follow.
  if (executable_file(p.string(), runnable)) return p.string();
  return std::nullopt;
}

}  // namespace pelk
