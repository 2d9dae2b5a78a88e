// One request line to the agents' socket of a running engine, as a hostile
// or an honest client sends it. Header-only.
#pragma once

#include <string>

#include "base/clock.h"
#include "support/http_client.h"

namespace pelk::test {

/// Reads until the peer closes (or `timeout_ms` passes).
inline std::string read_to_end(Socket& s, int timeout_ms = kEventWaitMs) {
  std::string out;
  int64_t end = steady_ms() + timeout_ms;
  for (;;) {
    int left = static_cast<int>(end - steady_ms());
    if (left <= 0 || s.read_some(out, left) <= 0) return out;
  }
}

/// One line to the agents' socket; the reply line (empty when none came).
inline std::string agent_exchange(uint16_t port, const std::string& line, int timeout_ms = kEventWaitMs) {
  Socket s(port);
  if (!s.ok() || !s.send_all(line)) return "";
  return read_to_end(s, timeout_ms);
}

}  // namespace pelk::test
