/*
 * Scans each numeric entry of /proc, reads every descriptor link in its fd folder and compares it
 * byte for byte with the file's resolved path, stopping at the first match.
 */
#include "base/file_holders.h"

#include <dirent.h>
#include <unistd.h>

#include <string>
#include <system_error>

namespace pelk {

bool held_open(const std::filesystem::path& file) {
  // /proc shows each descriptor's path with every link resolved.
  std::error_code ec;
  std::filesystem::path real = std::filesystem::weakly_canonical(file, ec);
  // When resolving fails, the lexically normalised path is compared instead.
  const std::string want = (ec ? file.lexically_normal() : real).string();
  DIR* procs = ::opendir("/proc");
  if (!procs) return false;
  bool held = false;
  while (!held) {
    dirent* p = ::readdir(procs);
    if (!p) break;
    // Only folders with numeric names belong to processes.
    if (p->d_name[0] < '0' || p->d_name[0] > '9') continue;
    const std::string fd_dir = std::string("/proc/") + p->d_name + "/fd";
    DIR* fds = ::opendir(fd_dir.c_str());
    // The fd folder of a process that is gone or not readable by this one fails to open and is
    // skipped.
    if (!fds) continue;
    while (dirent* f = ::readdir(fds)) {
      if (f->d_name[0] == '.') continue;
      char target[4096];
      ssize_t n = ::readlink((fd_dir + "/" + f->d_name).c_str(), target, sizeof target);
      // readlink does not end the text with a NUL, so the lengths are compared first and then
      // exactly n bytes.
      if (n > 0 && static_cast<size_t>(n) == want.size() && want.compare(0, want.size(), target, n) == 0) {
        held = true;
        break;
      }
    }
    ::closedir(fds);
  }
  ::closedir(procs);
  return held;
}

}  // namespace pelk
