#include "workspaces/sandbox_kernel.h"

#include <sys/stat.h>

namespace pelk {

namespace {

// Writable by root, and felt by the whole machine.
constexpr const char* kReadOnly[] = {"/proc/sys", "/proc/sysrq-trigger", "/proc/irq", "/proc/bus", "/proc/fs"};
// Files that tell of the machine's memory, keys and timers: /dev/null over them.
constexpr const char* kMaskedFiles[] = {"/proc/kcore",       "/proc/keys",          "/proc/key-users",
                                        "/proc/timer_list",  "/proc/timer_stats",   "/proc/sched_debug",
                                        "/proc/latency_stats", "/proc/vmcore"};
// Folders of the same kind: an empty read-only one over them.
constexpr const char* kMaskedFolders[] = {"/proc/acpi", "/proc/scsi", "/proc/asound", "/sys/firmware",
                                          "/sys/devices/virtual/powercap"};

// The kind of what is at `path` (links not followed), or 0 when nothing is.
mode_t kind(const char* path) {
  struct stat st;
  return ::lstat(path, &st) == 0 ? (st.st_mode & S_IFMT) : 0;
}

}  // namespace

void hide_kernel_files(std::vector<std::string>& args) {
  for (const char* p : kReadOnly)
    if (kind(p) == S_IFDIR || kind(p) == S_IFREG) args.insert(args.end(), {"--ro-bind", p, p});
  for (const char* p : kMaskedFiles)
    if (kind(p) == S_IFREG) args.insert(args.end(), {"--ro-bind", "/dev/null", p});
  for (const char* p : kMaskedFolders)
    if (kind(p) == S_IFDIR) args.insert(args.end(), {"--tmpfs", p, "--remount-ro", p});
}

}  // namespace pelk
