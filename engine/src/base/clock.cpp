/*
 * Reads the system clock as whole seconds since 1970 and turns it into day keys, and reads a
 * steady clock in milliseconds for intervals.
 */
#include "base/clock.h"

#include <chrono>

namespace pelk {

uint64_t unix_now() {
  auto d = std::chrono::system_clock::now().time_since_epoch();
  auto s = std::chrono::duration_cast<std::chrono::seconds>(d).count();
  return s > 0 ? static_cast<uint64_t>(s) : 0;
}

// Integer division floors, so 86399 gives "d0" and 86400 gives "d1".
std::string day_key_at(uint64_t unix_seconds) { return "d" + std::to_string(unix_seconds / 86400); }

std::string day_key() { return day_key_at(unix_now()); }

int64_t steady_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace pelk
