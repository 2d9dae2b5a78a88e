// Points between two steps of the engine where a test may put another change,
// to show that the steps hold together. Nothing runs there unless a test set it.
#pragma once

#include <functional>
#include <string>

namespace pelk {

/// Where a step hook runs.
enum class StepPoint {
  quiet_cleared,  // clear_quiet changed the member, before its view goes out
  gone_quiet,     // the watch marked the member quiet, before its todos go back
  log_sync,       // a hold of the db lock that committed was let go, before the sync (no member)
};

/// The hook's signature: the point and the member it ran for.
using StepHook = std::function<void(StepPoint point, const std::string& member_id)>;

/// Replaces the hook (empty: none). For tests.
void set_step_hook(StepHook hook);

/// Runs the hook, when there is one, with no lock of its own held.
/// REQUIRES: no hub lock held.
void run_step_hook(StepPoint point, const std::string& member_id);

}  // namespace pelk
