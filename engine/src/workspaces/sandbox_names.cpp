#include "workspaces/sandbox_names.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace pelk {
namespace fs = std::filesystem;

namespace {

// One name kept read-only inside the work folder.
struct ProtectedName {
  const char* name;  // below the work folder; may name a file inside a folder ("a/b")
  bool edit_only;    // only where the work folder is writable
  bool make_folder;  // made as an empty folder when nothing is there, so it can be held
  bool folder_only;  // held only when it is a folder
};

// In the order they are bound.
constexpr ProtectedName kProtectedNames[] = {
    {".git", false, false, false},
    {".pelk", false, false, true},
    {".claude", true, true, false},
    {".codex", true, true, false},
    {".gemini", true, true, false},
    {".mcp.json", true, false, false},
    {".husky", true, false, false},
    {".githooks", true, false, false},
    {".qwen", true, false, false},
    {".goose", true, false, false},
    {"lefthook.yml", true, false, false},
    {".lefthook.yml", true, false, false},
    {".pre-commit-config.yaml", true, false, false},
    {"opencode.json", true, false, false},
    {".aider.conf.yml", true, false, false},
    {".opencode", true, false, false},
    {"opencode.jsonc", true, false, false},
    {"lefthook-local.yml", true, false, false},
    {".lefthook-local.yml", true, false, false},
    {".config/lefthook.yml", true, false, false},
    {".config/lefthook-local.yml", true, false, false},
    {".lefthook", true, false, false},
    {".lefthook-local", true, false, false},
};

int open_step(int dir, const char* name) {
  int fd;
  do {
    fd = ::openat(dir, name, O_PATH | O_NOFOLLOW | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

bool is_link(int fd) {
  struct stat st;
  return ::fstat(fd, &st) != 0 || S_ISLNK(st.st_mode);
}

bool is_folder(int fd) {
  struct stat st;
  return ::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

HeldFds::~HeldFds() {
  for (int fd : fds) ::close(fd);
}

int open_no_links(const fs::path& root, const fs::path& rel) {
  int fd = open_step(AT_FDCWD, root.c_str());
  if (fd < 0 || is_link(fd) || !is_folder(fd)) {
    if (fd >= 0) ::close(fd);
    return -1;
  }
  for (auto it = rel.begin(); it != rel.end(); ++it) {
    const std::string part = it->string();
    if (part.empty() || part == "." ) continue;
    if (part == ".." || !is_folder(fd)) {
      ::close(fd);
      return -1;
    }
    int next = open_step(fd, part.c_str());
    ::close(fd);
    if (next < 0) return -1;
    if (is_link(next)) {
      ::close(next);
      return -1;
    }
    fd = next;
  }
  return fd;
}

Result<bool> make_folders_no_links(const fs::path& root, const fs::path& rel) {
  fs::path done;
  for (const auto& part : rel) {
    if (part.empty() || part == ".") continue;
    if (part == "..") return false;
    int dir = open_no_links(root, done);
    if (dir < 0) return false;
    int parent = ::openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ::close(dir);
    if (parent < 0) return Error(std::strerror(errno));
    int made = ::mkdirat(parent, part.c_str(), 0777);
    int e = errno;
    ::close(parent);
    if (made != 0 && e != EEXIST) return Error(std::strerror(e));
    done /= part;
  }
  int fd = open_no_links(root, done);
  if (fd < 0) return false;
  bool folder = is_folder(fd);
  ::close(fd);
  return folder;
}

Status protect_names(const fs::path& work, const std::vector<fs::path>& roots, bool writable,
                     std::vector<std::string>& args, HeldFds& held) {
  for (const auto& n : kProtectedNames) {
    if (n.edit_only && !writable) continue;
    if (n.make_folder) {
      if (auto made = make_folders_no_links(work, n.name); !made) return made.error();
    }
    // One descriptor for each place it is bound at.
    for (const auto& root : roots) {
      int fd = open_no_links(work, n.name);
      if (fd < 0) continue;
      if (n.folder_only && !is_folder(fd)) {
        ::close(fd);
        continue;
      }
      held.fds.push_back(fd);
      args.insert(args.end(), {"--ro-bind-fd", std::to_string(fd), (root / n.name).string()});
    }
  }
  return {};
}

}  // namespace pelk
