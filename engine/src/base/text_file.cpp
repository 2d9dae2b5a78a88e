/*
 * Reads small files whole and replaces files in one step. A write goes to a fresh temporary file
 * beside the target, is flushed to disk, and is then renamed over the target, so readers see
 * either the old or the new contents.
 */
#include "base/text_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include "base/random.h"
#include "base/text.h"

namespace pelk {

std::optional<std::string> read_text_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream buf;
  buf << in.rdbuf();
  if (in.bad()) return std::nullopt;
  std::string s = buf.str();
  if (!valid_utf8(s)) return std::nullopt;
  return s;
}

std::optional<std::string> read_regular_file(const std::filesystem::path& p, size_t limit) {
  // O_NONBLOCK keeps open from waiting on a FIFO that has no writer; the fstat check then refuses
  // it.
  int fd = ::open(p.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return std::nullopt;
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return std::nullopt;
  }
  // The buffer is sized from fstat and capped at limit. A file that shrank meanwhile is cut down
  // to the bytes actually read.
  std::string text(std::min<size_t>(static_cast<size_t>(st.st_size), limit), '\0');
  size_t got = 0;
  while (got < text.size()) {
    ssize_t n = ::read(fd, text.data() + got, text.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  ::close(fd);
  text.resize(got);
  return text;
}

Status write_private_file(const std::filesystem::path& file, std::string_view text) {
  auto tmp = file;
  // A random suffix opened with O_EXCL means the temporary file never reuses an existing file.
  tmp += ".tmp-" + random_token();
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return Error(std::strerror(errno));
  size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int err = errno;
      ::close(fd);
      ::unlink(tmp.c_str());
      return Error(std::strerror(err));
    }
    done += static_cast<size_t>(n);
  }
  // Errors from fsync and from close both fail the write before the rename, so the target is never
  // replaced by unflushed data.
  int err = ::fsync(fd) == 0 ? 0 : errno;
  if (::close(fd) != 0 && err == 0) err = errno;
  if (err != 0) {
    ::unlink(tmp.c_str());
    return Error(std::strerror(err));
  }
  if (::rename(tmp.c_str(), file.c_str()) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return Error(std::strerror(err));
  }
  return {};
}

}  // namespace pelk
