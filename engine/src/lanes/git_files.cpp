#include "lanes/git_files.h"

#include <sys/stat.h>

#include <fstream>

#include "base/text.h"
#include "lanes/path_text.h"

namespace pelk {

namespace {

bool exists(const std::string& p) {
  struct stat st;
  return ::lstat(p.c_str(), &st) == 0;
}

bool is_file(const std::string& p) {
  struct stat st;
  return ::lstat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// The folder a ".git" file names ("gitdir: <path>"), resolved from the
// folder that holds it; none when the file says nothing readable.
std::optional<std::string> git_file_target(const std::string& dir) {
  std::ifstream in(dir + "/.git");
  std::string line;
  if (!in || !std::getline(in, line)) return std::nullopt;
  std::string_view rest = trim(line);
  if (!rest.starts_with("gitdir:")) return std::nullopt;
  rest = trim(rest.substr(7));
  if (rest.empty()) return std::nullopt;
  return resolve_tool_text(dir, rest);
}

// The names git keeps in a repository's folder.
bool is_repository_name(std::string_view name) {
  static constexpr std::string_view kNames[] = {
      "HEAD",     "config",  "config.worktree", "hooks",  "info",      "objects", "refs",
      "packed-refs", "commondir", "gitdir",     "index",  "modules",   "worktrees", "shallow",
      "branches", "logs",    "description"};
  for (std::string_view n : kNames)
    if (name == n) return true;
  return false;
}

}  // namespace

bool in_repository_files(std::string_view canon_folder, std::string_view path) {
  std::optional<std::string_view> rest = relative_text(path, canon_folder);
  if (!rest || rest->empty()) return false;
  std::string dir(canon_folder);
  if (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  size_t i = 0;
  for (;;) {
    size_t j = rest->find('/', i);
    std::string_view name = rest->substr(i, j == std::string_view::npos ? std::string_view::npos : j - i);
    // `dir` holds the path's next name: is `dir` a repository, or does a
    // ".git" file in it name a folder the path lies in?
    if (is_repository_name(name) && exists(dir + "/HEAD")) return true;
    if (is_file(dir + "/.git")) {
      std::optional<std::string> target = git_file_target(dir);
      if (target && text_is_inside(*target, path)) return true;
    }
    if (j == std::string_view::npos) return name == "HEAD";
    if (!name.empty() && name != ".") {
      if (dir != "/") dir += '/';
      dir.append(name);
    }
    i = j + 1;
  }
}

std::optional<std::string> repository_top(std::string_view canon_folder) {
  std::string dir(canon_folder);
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  for (;;) {
    std::string base = dir == "/" ? "" : dir;
    if (exists(base + "/.git")) return dir;
    if (is_file(base + "/HEAD") && exists(base + "/objects") && exists(base + "/refs")) return dir;
    if (dir == "/") return std::nullopt;
    size_t slash = dir.rfind('/');
    dir.resize(slash == 0 ? 1 : slash);
  }
}

}  // namespace pelk
