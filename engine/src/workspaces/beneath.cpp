/*
 * Opens paths inside a tree from a held descriptor of its top, never following a link at any step,
 * so a folder swapped for a link mid-walk cannot lead outside the tree. Beneath::folder first
 * tries one openat2 call with RESOLVE_BENEATH and RESOLVE_NO_SYMLINKS. When the kernel refuses
 * that call, or folders must be made, it walks the parts with one openat each. place splits off
 * the last part, so stat_at, read_at and read_link_at act on a name relative to its folder's
 * descriptor, and Fd closes every descriptor it owns.
 */
#include "workspaces/beneath.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <vector>

namespace pelk {
namespace fs = std::filesystem;

// The self check keeps a self-move from closing the descriptor it would keep.
Fd& Fd::operator=(Fd&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(o.fd_, -1);
  }
  return *this;
}

Fd::~Fd() {
  if (fd_ >= 0) ::close(fd_);
}

namespace {

// O_PATH opens a folder only as a handle for later *at calls; with O_NOFOLLOW and O_DIRECTORY, a
// link or anything but a folder at the part makes the open fail.
constexpr int kFolderFlags = O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

// Set once openat2 was found missing (an older kernel, or a seccomp filter).
std::atomic<bool> g_no_openat2{false};

// Empty parts are kept: "a//b" gives "a", "", "b"; "a/" gives "a", ""; "" gives one empty part,
// because the loop runs while i equals the size.
std::vector<std::string> parts_of(const std::string& rel) {
  std::vector<std::string> parts;
  size_t i = 0;
  while (i <= rel.size()) {
    size_t slash = rel.find('/', i);
    if (slash == std::string::npos) slash = rel.size();
    parts.push_back(rel.substr(i, slash - i));
    i = slash + 1;
  }
  return parts;
}

// One step down from `dir`, never through a link.
int step(int dir, const std::string& part) { return ::openat(dir, part.c_str(), kFolderFlags); }

// The folders `parts` below `top` in one call; -1 with errno (ENOSYS when
// the kernel has no openat2).
int open_beneath(int top, const std::string& rel) {
  if (g_no_openat2.load(std::memory_order_relaxed)) {
    errno = ENOSYS;
    return -1;
  }
  // Zero-initialised, as openat2 wants a zero mode and zeroed fields when nothing is created.
  struct open_how how {};
  how.flags = O_PATH | O_DIRECTORY | O_CLOEXEC;
  how.resolve = RESOLVE_NO_SYMLINKS | RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
  long fd;
  // openat2 may answer EAGAIN when a rename in the tree races the lookup, so the call is repeated.
  do {
    fd = ::syscall(SYS_openat2, top, rel.c_str(), &how, sizeof how);
  } while (fd < 0 && errno == EAGAIN);
  // EPERM counts as missing too, as a filter may deny the call that way; errno becomes ENOSYS so
  // folder takes the walk.
  if (fd < 0 && (errno == ENOSYS || errno == EPERM)) g_no_openat2 = true, errno = ENOSYS;
  return static_cast<int>(fd);
}

}  // namespace

bool plain_relative(const std::string& rel) {
  if (rel.empty() || rel[0] == '/') return false;
  for (const auto& p : parts_of(rel))
    if (p.empty() || p == "." || p == "..") return false;
  return true;
}

Beneath::Beneath(const fs::path& top) : top_(::open(top.c_str(), kFolderFlags)) {}

Result<Fd> Beneath::folder(const std::string& rel, bool make) const {
  if (!top_.ok()) return Error("the folder's top can't be opened");
  // An empty path gives a duplicate of the top, which the caller owns and closes without touching
  // top_.
  if (rel.empty()) return Fd(::fcntl(top_.get(), F_DUPFD_CLOEXEC, 0));
  if (!plain_relative(rel)) return Error(rel + " isn't a plain path");
  // openat2 can't make folders, so it is tried only without make; any failure but ENOSYS is final.
  if (!make) {
    int fd = open_beneath(top_.get(), rel);
    if (fd >= 0) return Fd(fd);
    if (errno != ENOSYS) return Error(rel + ": " + std::strerror(errno));
  }
  // The walk starts from a duplicate, so replacing `at` closes only descriptors of the walk, never
  // top_.
  Fd at(::fcntl(top_.get(), F_DUPFD_CLOEXEC, 0));
  std::string walked;
  for (const auto& part : parts_of(rel)) {
    walked += (walked.empty() ? "" : "/") + part;
    int fd = step(at.get(), part);
    // EEXIST is allowed when the folder appears between the step and mkdirat; the second step
    // still refuses a link put there.
    if (fd < 0 && errno == ENOENT && make) {
      if (::mkdirat(at.get(), part.c_str(), 0777) != 0 && errno != EEXIST)
        return Error(walked + ": " + std::strerror(errno));
      fd = step(at.get(), part);
    }
    if (fd < 0) return Error(walked + ": " + std::strerror(errno));
    at = Fd(fd);
  }
  return at;
}

// For "a/b/f" the folder "a/b" is opened and the name is "f"; for "f" the top's duplicate is used.
Result<Place> Beneath::place(const std::string& rel, bool make) const {
  if (!plain_relative(rel)) return Error(rel + " isn't a plain path");
  size_t slash = rel.rfind('/');
  auto dir = folder(slash == std::string::npos ? std::string() : rel.substr(0, slash), make);
  if (!dir) return dir.error();
  return Place{std::move(*dir), slash == std::string::npos ? rel : rel.substr(slash + 1)};
}

bool stat_at(const Place& at, struct stat& st) {
  return ::fstatat(at.dir.get(), at.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
}

std::optional<std::string> read_at(const Place& at, struct stat* st_out) {
  // O_NONBLOCK keeps the open of a FIFO from waiting for a writer; the S_ISREG check then rejects
  // it.
  Fd fd(::openat(at.dir.get(), at.name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd.ok()) return std::nullopt;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  std::string out;
  out.reserve(static_cast<size_t>(st.st_size));
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  if (st_out) *st_out = st;
  return out;
}

std::optional<std::string> read_link_at(const Place& at) {
  // readlinkat does not terminate the text and cuts it silently, so a result filling all 4096
  // bytes is refused.
  std::string buf(4096, '\0');
  ssize_t n = ::readlinkat(at.dir.get(), at.name.c_str(), buf.data(), buf.size());
  if (n < 0 || static_cast<size_t>(n) >= buf.size()) return std::nullopt;
  buf.resize(static_cast<size_t>(n));
  return buf;
}

}  // namespace pelk
