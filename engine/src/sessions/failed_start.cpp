#include "sessions/failed_start.h"

#include "base/text.h"
#include "hub/hub.h"
#include "hub/member_stopped.h"

namespace pelk {

bool is_failed_start(const ExitStatus& status, int64_t ran_ms) {
  return ran_ms < kFailedStartMs && (status.code != 0 || status.signal != 0);
}

std::string failed_start_reason(const std::string& program, const ExitStatus& status, const std::string& last_line) {
  std::string why = program + " ended at once (" + status.describe() + ")";
  if (!last_line.empty()) why += ": " + shorten(last_line, 200);
  return why;
}

void terminal_failed_start(Hub& hub, const std::string& member_id, const std::string& why) {
  auto [name, ids] = held_todos(hub, member_id);
  for (int64_t id : ids) hand_back_job(hub, id, member_id, name, why);
  if (ids.empty()) hub.toast(name + " couldn't start: " + why + ".", "warn");
}

}  // namespace pelk
