// The hook that Claude Code runs before every tool call (`pelk hook`).
#pragma once

namespace pelk {

/// Reads the tool call from standard input and prints the decision for Claude Code.
void hook_client();

}  // namespace pelk
