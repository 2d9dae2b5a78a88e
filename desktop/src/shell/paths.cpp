/*
 * Derives the engine's program, data and interface paths from the running program's folder and the
 * user's data folder; nothing on disk is created or checked.
 */
#include "shell/paths.h"

#include <glib.h>

#include "base/process.h"
#include "context/app_config.h"

namespace pelk {

Result<std::string> own_program_folder() {
  auto exe = own_program_path();
  if (!exe) return Error("Can't find the program's own folder: " + exe.error().text);
  if (!exe->has_parent_path()) return Error("Can't find the program's own folder.");
  return exe->parent_path().string();
}

Result<EnginePaths> engine_paths() {
  auto folder = own_program_folder();
  if (!folder) return folder.error();
  const char* data_home = g_get_user_data_dir();
  // An empty data folder would put the data path at the filesystem root.
  if (!data_home || !*data_home) return Error("Can't find the user's data folder.");
  EnginePaths p;
  p.program = *folder + "/pelk";
  p.data = std::string(data_home) + "/" + app_config().identifier + "/engine";
  p.ui = *folder + "/ui";
  return p;
}

}  // namespace pelk
