// The engine's clock: whole seconds since 1970 (UTC) and day keys of spend.
#pragma once

#include <cstdint>
#include <string>

namespace pelk {

/// Current time in whole seconds since 1970-01-01 UTC; 0 before 1970.
uint64_t unix_now();

/// "d" followed by the whole days since 1970-01-01 UTC at `unix_seconds`.
std::string day_key_at(uint64_t unix_seconds);

/// The day key of today (UTC).
std::string day_key();

/// Milliseconds of a steady clock, for time limits and intervals.
int64_t steady_ms();

}  // namespace pelk
