// The engine as the reaper of its orphans. Every process an agent starts
// stays in the agent's tree while the agent runs (the process that starts it
// is a subreaper); when an agent ends, what it left running is handed to the
// engine, which ends it.
#pragma once

namespace pelk {

/// Makes this process the reaper of its orphaned descendants and starts a
/// thread that ends and reaps them now and then. For the engine's serve, once;
/// before it (and in every other program) end_orphans does nothing.
void adopt_orphans();

/// Kills every child of this process that spawn_process did not start (an
/// orphan handed to it) with its whole tree, and reaps them; the children it
/// started are left to their owners. Safe from any thread. Blocking: reads /proc.
void end_orphans();

}  // namespace pelk
