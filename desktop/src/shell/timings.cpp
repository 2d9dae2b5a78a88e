/*
 * Reads test overrides of the shell's waits from a comma-separated key=value text laid over the
 * defaults; a table maps each of nine keys to its Timings member, and a key repeated later wins.
 */
#include "shell/timings.h"

#include <charconv>
#include <cstdlib>
#include <string>

namespace pelk {

Timings parse_timings(std::string_view text) {
  Timings t;
  struct Field {
    std::string_view name;
    int64_t Timings::*slot;
  };
  static constexpr Field fields[] = {
      {"announce", &Timings::announce_ms},   {"probe", &Timings::probe_ms},
      {"watch", &Timings::watch_ms},         {"window", &Timings::restart_window_ms},
      {"stop", &Timings::stop_ms},           {"watchdog", &Timings::watchdog_ms},
      {"splash", &Timings::splash_min_ms},   {"fade", &Timings::splash_fade_ms},
      {"swap", &Timings::swap_pause_ms},
  };
  while (!text.empty()) {
    size_t comma = text.find(',');
    std::string_view item = text.substr(0, comma);
    text = comma == std::string_view::npos ? std::string_view{} : text.substr(comma + 1);
    size_t eq = item.find('=');
    // An item without '=' is skipped, and so is an empty one between two commas.
    if (eq == std::string_view::npos) continue;
    std::string_view key = item.substr(0, eq), val = item.substr(eq + 1);
    int64_t n = 0;
    auto [p, ec] = std::from_chars(val.data(), val.data() + val.size(), n);
    // Only a whole non-negative number counts: "watch=20x" or "watch=-1" keep the default.
    if (ec != std::errc() || p != val.data() + val.size() || n < 0) continue;
    for (const auto& f : fields)
      if (f.name == key) t.*(f.slot) = n;
  }
  return t;
}

Timings timings_from_env() {
  const char* text = std::getenv("PELK_TEST_TIMINGS");
  return text ? parse_timings(text) : Timings{};
}

}  // namespace pelk
