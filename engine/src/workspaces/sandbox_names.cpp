/*
 * Opens paths one component at a time with O_PATH and O_NOFOLLOW, so a link anywhere on the way
 * fails the walk, and uses the resulting descriptors both to make folders and to emit --ro-bind-fd
 * arguments. open_no_links is the shared walk. make_folders_no_links restarts that walk from the
 * root before creating each part. protect_names and protect_git_folders push every descriptor they
 * bind into HeldFds, which closes them all on destruction, so a HeldFds must live until bwrap has
 * started.
 */
#include "workspaces/sandbox_names.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "workspaces/git.h"
#include "workspaces/paths.h"
#include "workspaces/protected_names.h"

namespace pelk {
namespace fs = std::filesystem;

namespace {

int open_step(int dir, const char* name) {
  int fd;
  do {
    // With O_PATH and O_NOFOLLOW, a final link is opened as the link itself instead of failing,
    // which is why callers then check is_link.
    fd = ::openat(dir, name, O_PATH | O_NOFOLLOW | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

bool is_link(int fd) {
  struct stat st;
  // A failing fstat also counts as a link, so callers reject what they can't inspect.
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
    // ".." is refused, and each step checks that the current descriptor is a folder before going
    // below it.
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
    // Walks again from root for every part, so a link that appears between two steps is still
    // caught.
    int dir = open_no_links(root, done);
    if (dir < 0) return false;
    int parent = ::openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ::close(dir);
    if (parent < 0) return Error(std::strerror(errno));
    int made = ::mkdirat(parent, part.c_str(), 0777);
    int e = errno;
    ::close(parent);
    // EEXIST is accepted; the final open_no_links and folder check decide whether what exists will
    // do.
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
  for (const auto& n : protected_names()) {
    if (n.kept == KeptIn::none || (n.kept == KeptIn::edit_lane && !writable)) continue;
    const fs::path name(n.name);
    if (n.make_folder && writable) {
      if (auto made = make_folders_no_links(work, name); !made) return made.error();
    }
    // One descriptor for each place it is bound at.
    for (const auto& root : roots) {
      // Opened anew for each root so that each bind gets its own descriptor number; roots {/w,
      // /given} give two descriptors for one name.
      int fd = open_no_links(work, name);
      if (fd < 0) continue;
      if (n.folder_only && !is_folder(fd)) {
        ::close(fd);
        continue;
      }
      held.fds.push_back(fd);
      args.insert(args.end(), {"--ro-bind-fd", std::to_string(fd), (root / name).string()});
    }
  }
  return {};
}

Status protect_git_folders(const fs::path& work, const std::vector<fs::path>& roots, std::vector<std::string>& args,
                           HeldFds& held) {
  int dot = open_no_links(work, ".git");
  if (dot < 0) return {};
  const bool file = !is_folder(dot);
  ::close(dot);
  // A .git folder, or no .git at all, adds nothing here.
  if (!file) return {};
  auto dir = git_dir_of(work);
  if (!dir) return {};
  for (const fs::path& g : {*dir, common_dir_of(*dir)}) {
    // Elsewhere the whole file system is read-only already.
    const fs::path c = canon_or_as_is(g);
    fs::path rel;
    // Tries the path as named, then its canonical form, and skips a git folder outside the work
    // folder, which the read-only root already covers.
    if (path_within(work, g)) rel = g.lexically_relative(work);
    else if (path_within(work, c)) rel = c.lexically_relative(work);
    else continue;
    for (const auto& root : roots) {
      int fd = open_no_links(work, rel);
      // Unlike a missing protected name, a git folder that .git names but that can't be opened
      // without links is an error, not a skip.
      if (fd < 0)
        return Error("the git folder " + g.string() + " that .git names is reached through a link or isn't there, "
                     "so it can't be kept read-only");
      held.fds.push_back(fd);
      args.insert(args.end(), {"--ro-bind-fd", std::to_string(fd), (root / rel).lexically_normal().string()});
    }
  }
  return {};
}

}  // namespace pelk
