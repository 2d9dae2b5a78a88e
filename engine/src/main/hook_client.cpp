#include "main/hook_client.h"

#include <cstdio>

#include "base/json.h"

namespace pelk {

// Until the agents' socket is in, every tool call is refused: a hook that
// cannot ask the engine must never allow.
void hook_client() {
  Json out = {{"hookSpecificOutput",
               {{"hookEventName", "PreToolUse"},
                {"permissionDecision", "deny"},
                {"permissionDecisionReason", "The engine's hook is not built yet."}}}};
  std::string line = dump_json(out) + "\n";
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

}  // namespace pelk
