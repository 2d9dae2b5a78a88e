/*
 * File helpers for the engine's data folder and log: making the folder owner-only, opening the log
 * for the engine's standard error, appending lines, and handing the log to the desktop's default
 * application.
 */
#include "shell/engine_log.h"

#include <fcntl.h>
#include <gio/gio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/process.h"
#include "shell/paths.h"

namespace pelk {

// chmod also tightens a folder that already existed with another mode; its result is not checked.
Status make_data_folder(const std::string& folder) {
  if (g_mkdir_with_parents(folder.c_str(), 0700) != 0)
    return Error("Can't make " + folder + ": " + std::strerror(errno));
  ::chmod(folder.c_str(), 0700);
  return {};
}

Result<int> open_log_for_append(const std::string& path) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return Error("Can't open " + path + ": " + std::strerror(errno));
  return fd;
}

// Without O_CREAT a missing log stays missing.
void append_to_existing_log(const std::string& path, std::string_view text) {
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  if (fd < 0) return;
  write_all(fd, text);
  ::close(fd);
}

// The stat check gives "There is no log yet." before any URI is made; each GError is freed after
// its message is copied into the Error.
Status open_log() {
  auto paths = engine_paths();
  if (!paths) return paths.error();
  std::string log = paths->log();
  struct stat st;
  if (::stat(log.c_str(), &st) != 0) return Error("There is no log yet.");
  GError* err = nullptr;
  char* uri = g_filename_to_uri(log.c_str(), nullptr, &err);
  if (!uri) {
    Error e(err ? err->message : "Can't open the log.");
    if (err) g_error_free(err);
    return e;
  }
  gboolean ok = g_app_info_launch_default_for_uri(uri, nullptr, &err);
  g_free(uri);
  if (!ok) {
    Error e(err ? err->message : "Can't open the log.");
    if (err) g_error_free(err);
    return e;
  }
  return {};
}

}  // namespace pelk
