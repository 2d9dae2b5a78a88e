/*
 * Forwards each test helper straight to the matching member or method of Hub, so only this file
 * includes hub/hub.h; the helpers keep no state of their own.
 */
#include "support/hub_parts.h"

#include "hub/hub.h"

namespace pelk::test {

Result<HubPtr> open_hub(const std::filesystem::path& data_dir, const std::filesystem::path& program) {
  return Hub::open(data_dir, program);
}

DbLock lock_db(Hub& hub) { return hub.lock_db(); }

SessionTable& sessions_of(Hub& hub) { return hub.sessions; }

NeedList& needs_of(Hub& hub) { return hub.needs; }

Broadcast& events_of(Hub& hub) { return *hub.events; }

const std::filesystem::path& data_dir_of(const Hub& hub) { return hub.data_dir; }

std::string agent_sock_of(const Hub& hub) { return hub.agent_sock(); }

void set_agent_sock(Hub& hub, const std::string& addr) { hub.set_agent_sock(addr); }

// Post-increment returns the current counter and advances the hub's own copy, so if it holds 7
// this call gives 7, the hub keeps 8, and the next call gives 8.
uint64_t next_need_id(Hub& hub) { return hub.next_need_id++; }

}  // namespace pelk::test
