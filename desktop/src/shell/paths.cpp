#include "shell/paths.h"

#include <glib.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>

#include "context/app_config.h"

namespace pelk {

Result<std::string> own_program_folder() {
  char buf[PATH_MAX];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return Error(std::string("Can't find the program's own folder: ") + std::strerror(errno));
  std::string exe(buf, static_cast<size_t>(n));
  size_t slash = exe.rfind('/');
  if (slash == std::string::npos) return Error("Can't find the program's own folder.");
  return exe.substr(0, slash == 0 ? 1 : slash);
}

Result<EnginePaths> engine_paths() {
  auto folder = own_program_folder();
  if (!folder) return folder.error();
  const char* data_home = g_get_user_data_dir();
  if (!data_home || !*data_home) return Error("Can't find the user's data folder.");
  EnginePaths p;
  p.program = *folder + "/pelk";
  p.data = std::string(data_home) + "/" + app_config().identifier + "/engine";
  p.ui = *folder + "/ui";
  return p;
}

}  // namespace pelk
