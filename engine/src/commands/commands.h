// The UI command dispatcher: the table of command words and their bodies.
#pragma once

#include <string>
#include <string_view>

#include "base/json_fwd.h"
#include "base/result.h"

namespace pelk {

class Hub;

/// One command's body: the hub and the request's JSON value (normally an
/// object; any other value makes every argument count as missing).
using CommandFn = Result<Json> (*)(Hub& hub, const Json& args);

/// One row of the command table. A row without a body answers as unknown.
struct CommandEntry {
  std::string_view name;
  CommandFn fn;
};

/// The body for an exact, case-sensitive command word; null when none.
CommandFn find_command(std::string_view name);

/// Runs one UI command. The error's text is one plain sentence for the user.
/// Safe to call from many threads at once. REQUIRES: no hub lock held.
Result<Json> command(Hub& hub, const std::string& name, const Json& args);

/// Runs one UI command and gives its reply as JSON text, what dump_json
/// writes for command's reply. REQUIRES: no hub lock held.
Result<std::string> command_text(Hub& hub, const std::string& name, const Json& args);

// Bodies of the plain reads, settings and grants commands.
Result<Json> cmd_state(Hub& hub, const Json& args);
Result<Json> cmd_messages(Hub& hub, const Json& args);
Result<Json> cmd_settings_set(Hub& hub, const Json& args);
Result<Json> cmd_engines_scan(Hub& hub, const Json& args);
Result<Json> cmd_grants_list(Hub& hub, const Json& args);
Result<Json> cmd_grants_revoke(Hub& hub, const Json& args);

}  // namespace pelk
