/*
 * Reads and discards standard input until it ends or fails with anything but an interrupt, then
 * fires the shutdown signal once.
 */
#include "main/stdin_watch.h"

#include <unistd.h>

#include <cerrno>

namespace pelk {

void stdin_watch(std::shared_ptr<ShutdownSignal> shutdown) {
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(STDIN_FILENO, buf, sizeof buf);
    if (n > 0) continue;
    if (n < 0 && errno == EINTR) continue;
    break;
  }
  shutdown->send(true);
}

}  // namespace pelk
