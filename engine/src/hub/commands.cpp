#include "hub/commands.h"

#include "hub/hub.h"

namespace pelk {

namespace {

// Every command word of the web interface. A word whose body is null is not
// built yet and answers as an unknown command.
const CommandEntry kCommands[] = {
    {"state", cmd_state},
    {"messages", cmd_messages},
    {"settings.set", cmd_settings_set},
    {"engines.scan", cmd_engines_scan},
    {"grants.list", cmd_grants_list},
    {"grants.revoke", cmd_grants_revoke},
    {"island.add", nullptr},
    {"island.remove", nullptr},
    {"crew.hire", nullptr},
    {"crew.fire", nullptr},
    {"crew.lane", nullptr},
    {"crew.stop", nullptr},
    {"crew.say", nullptr},
    {"task.add", nullptr},
    {"task.edit", nullptr},
    {"task.move", nullptr},
    {"task.delete", nullptr},
    {"task.answer", nullptr},
    {"need.answer", nullptr},
    {"log.add", nullptr},
    {"log.delete", nullptr},
    {"pty.open", nullptr},
    {"pty.input", nullptr},
    {"pty.resize", nullptr},
};

}  // namespace

CommandFn find_command(std::string_view name) {
  for (const auto& c : kCommands) {
    if (c.name == name) return c.fn;
  }
  return nullptr;
}

Result<Json> Hub::command(const std::string& name, const Json& args) {
  CommandFn fn = find_command(name);
  if (!fn) return Error("Unknown command: " + name);
  return fn(*this, args);
}

}  // namespace pelk
