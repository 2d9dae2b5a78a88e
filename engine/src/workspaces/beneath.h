// Paths of a tree that others change while the engine works in it (a member
// may swap a folder with a link at any moment): every step of a path is
// opened from a descriptor of the tree's top without following a link
// (openat2 with RESOLVE_NO_SYMLINKS and RESOLVE_BENEATH where the kernel has
// it, else O_NOFOLLOW at each step), and the last part is then worked on
// through its folder's descriptor. What such a path reaches lies inside the
// tree, whatever is swapped meanwhile.
#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <optional>
#include <string>
#include <utility>

#include "base/result.h"

namespace pelk {

/// An owned file descriptor, closed when it goes.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Fd& operator=(Fd&& o) noexcept;
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd();
  int get() const { return fd_; }
  bool ok() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

/// A path's folder, opened step by step below the tree's top, and its last part.
struct Place {
  Fd dir;
  std::string name;
};

/// The top of a tree, held open.
class Beneath {
 public:
  /// Opens `top` itself (a link there is not followed either).
  explicit Beneath(const std::filesystem::path& top);
  bool ok() const { return top_.ok(); }

  /// The folder of `rel` (relative, "/" separated, no "." or ".." parts)
  /// and its last part; with `make`, missing folders on the way are made
  /// (mode 0777 less the umask). The error names the step that is a link,
  /// missing or no folder.
  Result<Place> place(const std::string& rel, bool make = false) const;

  /// The folder `rel` itself, opened as `place` opens a path's folder.
  Result<Fd> folder(const std::string& rel, bool make = false) const;

 private:
  Fd top_;
};

/// What stands at `name` in `dir`, not followed when it is a link; false
/// when nothing does (or it can't be seen).
bool stat_at(const Place& at, struct stat& st);

/// The bytes of the regular file at `name` in `dir`, opened without following
/// a link; none when it is no regular file. `st`, when given, gets its status.
std::optional<std::string> read_at(const Place& at, struct stat* st = nullptr);

/// The target of the link at `name` in `dir`; none when it is no link.
std::optional<std::string> read_link_at(const Place& at);

/// True when `path` (relative, "/" separated) has no empty, "." or ".." part.
bool plain_relative(const std::string& path);

}  // namespace pelk
