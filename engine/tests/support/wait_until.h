// Waiting for an event in a test. Tests run many at once on a busy machine,
// so a wait is bounded only to keep a lost event from hanging the run: its
// deadline is long, and a test that passes never waits for it. Header-only.
#pragma once

#include <chrono>
#include <cstdint>
#include <thread>

#include "base/clock.h"

namespace pelk::test {

/// How long a test waits for an event before it calls it lost.
constexpr int kEventWaitMs = 60000;

/// Polls `done` every `step_ms` until it is true or `timeout_ms` has passed; returns its last value.
template <class F>
bool wait_until(F done, int timeout_ms = kEventWaitMs, int step_ms = 10) {
  for (int64_t end = steady_ms() + timeout_ms;;) {
    if (done()) return true;
    if (steady_ms() >= end) return done();
    std::this_thread::sleep_for(std::chrono::milliseconds(step_ms));
  }
}

}  // namespace pelk::test
