/*
 * Names the update's staging folders and archives beside the program folder and removes them
 * without following links. staging_folder and staging_archive add ".update-" and a random token to
 * the folder's name through sibling. remove_tree and remove_update_leftovers both open the parent
 * folder and remove entries relative to its descriptor with remove_at, which recurses into
 * subfolders up to kMaxDepth levels.
 */
#include "update/staging.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/random.h"
#include "update/release_swap.h"

namespace fs = std::filesystem;

namespace pelk::update {
namespace {

constexpr char kInfix[] = ".update-";
constexpr char kArchiveSuffix[] = ".tar.gz";
constexpr size_t kTokenLength = 32;
constexpr int kMaxDepth = 64;

// A token is exactly kTokenLength (32) characters from 0-9 and a-f; uppercase letters fail the
// test.
bool token(std::string_view s) {
  if (s.size() != kTokenLength) return false;
  for (char c : s)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

// The names of a folder's entries, without "." and "..". REQUIRES: `fd` is
// open on a folder; it stays open (the listing reads a close-on-exec copy).
std::optional<std::vector<std::string>> entry_names(int fd) {
  int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (copy < 0) return std::nullopt;
  DIR* d = ::fdopendir(copy);
  if (!d) {
    ::close(copy);
    return std::nullopt;
  }
  std::vector<std::string> names;
  while (dirent* e = ::readdir(d)) {
    std::string_view n = e->d_name;
    if (n != "." && n != "..") names.emplace_back(n);
  }
  ::closedir(d);
  return names;
}

// Removes the entry `name` of the folder `dir_fd`: a folder with everything in
// it, anything else (a link too) by itself.
bool remove_at(int dir_fd, const std::string& name, int depth) {
  struct stat st;
  // A missing entry counts as removed, so removing something twice, or alongside another removal,
  // still succeeds.
  if (::fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return errno == ENOENT;
  // With AT_SYMLINK_NOFOLLOW a link to a folder is not a folder here, so the link itself is
  // unlinked and its target is never touched.
  if (!S_ISDIR(st.st_mode)) return ::unlinkat(dir_fd, name.c_str(), 0) == 0 || errno == ENOENT;
  // Nesting deeper than kMaxDepth is left in place and reported as false, which bounds the
  // recursion.
  if (depth > kMaxDepth) return false;
  // O_NOFOLLOW refuses a link put in the folder's place since the fstatat, so the recursion stays
  // inside the tree.
  int fd = ::openat(dir_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return false;
  // A folder the release made read-only must still be emptied.
  if ((st.st_mode & S_IRWXU) != S_IRWXU) ::fchmod(fd, (st.st_mode & 07777) | S_IRWXU);
  auto names = entry_names(fd);
  bool ok = names.has_value();
  // remove_at is called before `&& ok`, so every entry is tried even after an earlier failure. A
  // failed listing still lets the final rmdir run, which then fails on the non-empty folder.
  for (const std::string& n : names.value_or(std::vector<std::string>{})) ok = remove_at(fd, n, depth + 1) && ok;
  ::close(fd);
  return ::unlinkat(dir_fd, name.c_str(), AT_REMOVEDIR) == 0 && ok;
}

int open_folder(const fs::path& dir) { return ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); }

}  // namespace

fs::path staging_folder(const fs::path& app_dir) { return sibling(app_dir, kInfix + random_token()); }

fs::path staging_archive(const fs::path& app_dir) {
  return sibling(app_dir, kInfix + random_token() + kArchiveSuffix);
}

bool remove_tree(const fs::path& path) {
  // A bare name has no parent path, so the current folder is opened instead.
  int parent = open_folder(path.parent_path().empty() ? fs::path(".") : path.parent_path());
  if (parent < 0) return false;
  bool ok = remove_at(parent, path.filename().string(), 0);
  ::close(parent);
  return ok;
}

void remove_update_leftovers(const fs::path& app_dir) {
  // An empty suffix gives a path whose name is the folder's own, and that name builds the prefix,
  // e.g. "app.update-".
  fs::path own = sibling(app_dir, "");
  std::string prefix = own.filename().string() + kInfix;
  int parent = open_folder(own.parent_path());
  if (parent < 0) return;
  auto names = entry_names(parent);
  for (const std::string& name : names.value_or(std::vector<std::string>{})) {
    if (name.compare(0, prefix.size(), prefix) != 0) continue;
    std::string_view rest = std::string_view(name).substr(prefix.size());
    // An archive's rest is the 32 token characters plus ".tar.gz", 39 in all; sizeof counts the
    // terminating null, hence the minus one.
    bool archive = rest.size() == kTokenLength + sizeof kArchiveSuffix - 1 &&
                   rest.substr(kTokenLength) == kArchiveSuffix && token(rest.substr(0, kTokenLength));
    bool folder = token(rest);
    struct stat st;
    if ((!archive && !folder) || ::fstatat(parent, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    // Each name is removed only when the entry is of the matching kind, so a link, or a file with
    // a folder's name, is left alone.
    if (folder && S_ISDIR(st.st_mode)) remove_at(parent, name, 0);
    if (archive && S_ISREG(st.st_mode)) ::unlinkat(parent, name.c_str(), 0);
  }
  ::close(parent);
}

}  // namespace pelk::update
