#include "shell/trace.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "base/clock.h"

namespace pelk {
namespace {

struct TraceFile {
  int fd = -1;
  int64_t start = steady_ms();
  TraceFile() {
    const char* path = std::getenv("PELK_SHELL_TRACE");
    if (path && *path) fd = ::open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  }
};

TraceFile& file() {
  static TraceFile f;
  return f;
}

}  // namespace

bool trace_on() { return file().fd >= 0; }

void trace(std::string_view event) {
  TraceFile& f = file();
  if (f.fd < 0) return;
  std::string line = std::to_string(steady_ms() - f.start) + " " + std::string(event) + "\n";
  ssize_t w = ::write(f.fd, line.data(), line.size());  // one write: lines never interleave
  (void)w;
}

}  // namespace pelk
