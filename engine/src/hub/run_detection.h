// Detection runs for the hub: store the report, then tell the web interface.
#pragma once

#include <memory>

namespace pelk {

class Hub;

/// One full detection run for the hub's data folder. Stores the report as the
/// hub's detection state (under its lock, for the replacement alone), then
/// emits "detect" with it. A run that cannot start its threads stores nothing.
void run_detection(const std::shared_ptr<Hub>& hub);

/// Starts `run_detection` in the background and returns at once. Never more
/// than one run per hub at a time: a call during a run makes one more run
/// after it, so that no scan is lost.
void start_detection(const std::shared_ptr<Hub>& hub);

}  // namespace pelk
