#include "commands/commands.h"

#include "base/json.h"
#include "commands/board_commands.h"
#include "commands/snapshot.h"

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
    {"island.add", cmd_island_add},
    {"island.remove", cmd_island_remove},
    {"crew.hire", cmd_crew_hire},
    {"crew.fire", cmd_crew_fire},
    {"crew.lane", cmd_crew_lane},
    {"crew.stop", cmd_crew_stop},
    {"crew.say", cmd_crew_say},
    {"task.add", cmd_task_add},
    {"task.edit", cmd_task_edit},
    {"task.move", cmd_task_move},
    {"task.delete", cmd_task_delete},
    {"task.answer", cmd_task_answer},
    {"need.answer", cmd_need_answer},
    {"log.add", cmd_log_add},
    {"log.delete", cmd_log_delete},
    {"pty.open", cmd_pty_open},
    {"pty.input", cmd_pty_input},
    {"pty.resize", cmd_pty_resize},
};

}  // namespace

CommandFn find_command(std::string_view name) {
  for (const auto& c : kCommands) {
    if (c.name == name) return c.fn;
  }
  return nullptr;
}

Result<Json> command(Hub& hub, const std::string& name, const Json& args) {
  CommandFn fn = find_command(name);
  if (!fn) return Error("Unknown command: " + name);
  return fn(hub, args);
}

Result<std::string> command_text(Hub& hub, const std::string& name, const Json& args) {
  // The state carries the whole board: it is written as text from the start.
  if (name == "state") return snapshot_text(hub);
  auto reply = command(hub, name, args);
  if (!reply) return reply.error();
  return dump_json(*reply);
}

}  // namespace pelk
