/*
 * Reads the soft limit on open descriptors, or raises it to the hard limit, falling back to 1024
 * when the limit can't be read.
 */
#include "base/open_files.h"

#include <sys/resource.h>

namespace pelk {

uint64_t raise_open_file_limit() {
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0) return 1024;
  if (lim.rlim_cur < lim.rlim_max) {
    rlimit raised = lim;
    raised.rlim_cur = lim.rlim_max;
    // After a failed raise, the old soft limit is reported.
    if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) lim = raised;
  }
  return static_cast<uint64_t>(lim.rlim_cur);
}

uint64_t open_file_limit() {
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0) return 1024;
  return static_cast<uint64_t>(lim.rlim_cur);
}

}  // namespace pelk
