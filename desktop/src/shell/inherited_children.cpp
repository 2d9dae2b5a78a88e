/*
 * Finds this process's children by scanning /proc for numeric entries whose stat file names this
 * process as parent. It then waits on them from a detached thread so that they leave no zombies.
 */
#include "shell/inherited_children.h"

#include <dirent.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

#include "shell/trace.h"

namespace pelk {
namespace {

// The parent's id from /proc/<pid>/stat: the field after the state, which
// follows the command name in parentheses (itself possibly holding spaces).
pid_t parent_of(const std::string& pid) {
  std::ifstream f("/proc/" + pid + "/stat");
  std::string stat((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  size_t close = stat.rfind(')');
  // Example: in "123 (a b) S 1 …" the closing parenthesis is followed by a space, the state and a
  // space, so the parent id starts four characters after it. An unreadable or short file gives -1,
  // which never equals this process's id.
  if (close == std::string::npos || close + 4 > stat.size()) return -1;
  return static_cast<pid_t>(std::atol(stat.c_str() + close + 4));
}

}  // namespace

std::vector<pid_t> child_processes() {
  std::vector<pid_t> out;
  DIR* proc = ::opendir("/proc");
  if (!proc) return out;
  pid_t self = ::getpid();
  while (dirent* e = ::readdir(proc)) {
    std::string name = e->d_name;
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    if (parent_of(name) == self) out.push_back(static_cast<pid_t>(std::atol(name.c_str())));
  }
  ::closedir(proc);
  return out;
}

void reap_inherited_children() {
  std::vector<pid_t> children = child_processes();
  if (children.empty()) return;
  trace("inherited children " + std::to_string(children.size()));
  std::thread([children] {
    for (pid_t pid : children) {
      int status;
      while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
    }
  }).detach();
}

}  // namespace pelk
