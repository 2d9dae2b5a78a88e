// The vetting of a Claude Code member's tool call before it runs: caller,
// budget, breaker, lane and the lanes' judge, with a bell to the commander
// when the judge asks.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <memory>
#include <string>

#include "base/json_fwd.h"

namespace pelk {

class Hub;

/// The engine's decision on one tool call; `reason` is empty when allowed.
struct HookDecision {
  bool allow = false;
  std::string reason;
};

/// How long a bell waits for the commander: 600 s (tests may shorten it with
/// the environment variable PELK_TEST_BELL_WAIT_MS).
std::chrono::milliseconds bell_wait();

/// Decides one hook event of the member. Never fails: every refusal is a reason.
/// Holds no lock while it waits for the commander.
boost::asio::awaitable<HookDecision> vet_tool_call(std::shared_ptr<Hub> hub, std::string member_id,
                                                   std::string token, Json event);

}  // namespace pelk
