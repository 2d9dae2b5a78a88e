// The parts of a hub a test reaches, for a test that needs no more of it:
// such a test need not read hub/hub.h, which most changes to the engine's
// middle floors touch, and so is not rebuilt with it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include "base/result.h"
#include "hub/db_lock.h"
#include "hub/hub_ptr.h"

namespace pelk {
class NeedList;
class SessionTable;
}  // namespace pelk

namespace pelk::test {

/// Hub::open.
Result<HubPtr> open_hub(const std::filesystem::path& data_dir, const std::filesystem::path& program);
/// Hub::lock_db.
DbLock lock_db(Hub& hub);
/// The hub's sessions.
SessionTable& sessions_of(Hub& hub);
/// The hub's open needs.
NeedList& needs_of(Hub& hub);
/// The hub's event broadcast.
Broadcast& events_of(Hub& hub);
/// The hub's data folder.
const std::filesystem::path& data_dir_of(const Hub& hub);
/// The agents' socket address; empty until bound.
std::string agent_sock_of(const Hub& hub);
/// Hub::set_agent_sock.
void set_agent_sock(Hub& hub, const std::string& addr);
/// A need id no need has had before.
uint64_t next_need_id(Hub& hub);

}  // namespace pelk::test
