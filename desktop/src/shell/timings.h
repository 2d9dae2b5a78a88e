// How long the shell waits for the engine and the windows.
#pragma once

#include <cstdint>
#include <string_view>

namespace pelk {

/// The shell's waits, in milliseconds. The defaults are the real ones; only a
/// test run shortens them (see timings_from_env).
struct Timings {
  int64_t announce_ms = 20000;        // wait for the engine's announce line
  int64_t probe_ms = 10000;           // wait for the announced port to answer
  int64_t probe_step_ms = 50;         // pause between two connection tries
  int64_t watch_ms = 2000;            // the watcher's period
  int64_t restart_window_ms = 300000; // restarts counted within this window
  int64_t stop_ms = 3000;             // grace after the lifeline closes
  int64_t stop_step_ms = 50;
  int64_t watchdog_ms = 20000;        // the main window shows at the latest then
  int64_t splash_min_ms = 1400;       // the splash stays up at least this long
  int64_t splash_fade_ms = 420;       // then fades out during this
  int64_t swap_pause_ms = 0;          // tests only: a pause after each entry an update swaps in
};

/// Parses "announce=1500,watch=200" over the defaults; unknown keys and bad
/// numbers are ignored.
Timings parse_timings(std::string_view text);

/// The timings for this run: the defaults, or PELK_TEST_TIMINGS over them.
Timings timings_from_env();

}  // namespace pelk
