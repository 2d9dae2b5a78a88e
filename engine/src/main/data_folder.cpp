/*
 * Keeps the engine's data private to its owner. make_data_folder creates the missing folders 0700,
 * then hands the target to keep_private, which refuses another owner and strips group and other
 * access. check_ui_folder refuses a UI folder that overlaps the data folder, and make_private_file
 * ensures a 0600 file. Failures come back as Status errors carrying strerror text.
 */
#include "main/data_folder.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "workspaces/paths.h"

namespace pelk {

namespace {

Error os_error(int err) { return Error(std::strerror(err)); }

// The system's message, then ": " and the file it is about.
Error file_error(int err, const std::filesystem::path& file) {
  return Error(std::string(std::strerror(err)) + ": " + file.string());
}

}  // namespace

Status make_data_folder(const std::filesystem::path& dir) {
  if (dir.empty()) return os_error(ENOENT);
  // Walk down from the first missing component, creating each one 0700.
  std::vector<std::filesystem::path> missing;
  // Climbs from `dir` to its first existing ancestor. With /home/u present, "/home/u/.pelk/x"
  // collects x and then .pelk, and these are created in reverse order.
  for (auto p = dir; !p.empty(); p = p.parent_path()) {
    struct stat st;
    if (::stat(p.c_str(), &st) == 0) {
      // An existing non-folder anywhere on the way gives ENOTDIR.
      if (!S_ISDIR(st.st_mode)) return os_error(ENOTDIR);
      break;
    }
    if (errno != ENOENT) return os_error(errno);
    missing.push_back(p);
    if (p == p.parent_path()) break;
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    // EEXIST is tolerated, so a folder made meanwhile by another process still passes.
    if (::mkdir(it->c_str(), 0700) != 0 && errno != EEXIST) return os_error(errno);
  }
  return keep_private(dir, 0700, "data folder");
}

Status keep_private(const std::filesystem::path& path, mode_t mode, const char* what) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return {};  // missing or out of reach: nothing to tighten
  if (st.st_uid != ::geteuid())
    return Error("The " + std::string(what) + " " + path.string() +
                 " belongs to another user; anyone who can change it could sign in to the engine.");
  // Mode 0755 & 077 is 055, which is not zero, so chmod sets `mode`; a path with no group or other
  // bits is left untouched.
  if ((st.st_mode & 077) != 0 && ::chmod(path.c_str(), mode) != 0) return file_error(errno, path);
  return {};
}

Status check_ui_folder(const std::filesystem::path& ui, const std::filesystem::path& dir) {
  std::error_code ec;
  auto ui_real = std::filesystem::weakly_canonical(std::filesystem::absolute(ui, ec), ec);
  if (ec) ui_real = ui;
  auto dir_real = canon_or_as_is(std::filesystem::absolute(dir, ec));
  // Overlap is tested in both directions: the UI folder inside the data folder, or the data folder
  // inside it.
  if (!path_within(ui_real, dir_real) && !path_within(dir_real, ui_real)) return {};
  return Error("The UI folder " + ui.string() + " would serve the engine's data folder " + dir.string() +
               " to anyone; pick a folder that neither holds it nor lies in it.");
}

Status make_private_file(const std::filesystem::path& file) {
  // O_NOFOLLOW fails on a link at the last component; without O_TRUNC an existing file keeps its
  // contents.
  int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return file_error(errno, file);
  int rc = ::fchmod(fd, 0600);
  // errno is saved before close can overwrite it.
  int err = errno;
  ::close(fd);
  if (rc != 0) return file_error(err, file);
  return {};
}

}  // namespace pelk
