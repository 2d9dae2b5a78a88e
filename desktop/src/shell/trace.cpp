#include "shell/trace.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

#include "base/clock.h"

namespace pelk {
namespace {

constexpr char kHidden[] = "(hidden)";

// Opens the trace file for appending: a new file is made owner-only; an
// existing one is taken only when it is a regular file of this user's, with
// no other name and no access for anybody else. Never follows a link.
int open_trace_file(const char* path) {
  int fd = ::open(path, O_WRONLY | O_CREAT | O_EXCL | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd >= 0 || errno != EEXIST) return fd;
  // The program's runs after the first (an update, a second launch) append to the same file.
  fd = ::open(path, O_WRONLY | O_APPEND | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return -1;
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid() || st.st_nlink != 1 ||
      (st.st_mode & 077) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

struct TraceFile {
  int fd = -1;
  int64_t start = steady_ms();
  std::mutex mu;
  std::vector<std::string> secrets;  // GUARDED_BY(mu)
  TraceFile() {
    const char* path = std::getenv("PELK_SHELL_TRACE");
    if (path && *path) fd = open_trace_file(path);
  }
};

TraceFile& file() {
  static TraceFile f;
  return f;
}

void hide_all(std::string& line, const std::vector<std::string>& secrets) {
  for (const std::string& s : secrets) {
    for (size_t at = line.find(s); at != std::string::npos; at = line.find(s, at + sizeof kHidden - 1))
      line.replace(at, s.size(), kHidden);
  }
}

}  // namespace

bool trace_on() { return file().fd >= 0; }

void trace_secret(std::string_view secret) {
  TraceFile& f = file();
  if (secret.empty()) return;
  std::lock_guard<std::mutex> lock(f.mu);
  for (const std::string& s : f.secrets)
    if (s == secret) return;
  f.secrets.emplace_back(secret);
}

void trace(std::string_view event) {
  TraceFile& f = file();
  if (f.fd < 0) return;
  std::string line = std::to_string(steady_ms() - f.start) + " " + std::string(event) + "\n";
  {
    std::lock_guard<std::mutex> lock(f.mu);
    hide_all(line, f.secrets);
  }
  ssize_t w = ::write(f.fd, line.data(), line.size());  // one write: lines never interleave
  (void)w;
}

}  // namespace pelk
