// "pty.open", "pty.input" and "pty.resize": a terminal member's
// pseudo-terminal, opened, typed into and resized by the commander. For a
// member without a terminal they answer with an empty scrollback and do nothing.
#include "base/json.h"
#include "commands/args.h"
#include "commands/board_commands.h"
#include "sessions/terminal_io.h"
#include "sessions/terminal_open.h"

namespace pelk {

Result<Json> cmd_pty_open(Hub& hub, const Json& args) {
  auto id = required_text(args, "id");
  if (!id) return id.error();
  if (auto st = open_terminal(hub, *id); !st) return st.error();
  return Json{{"scrollback", terminal_scrollback(hub, *id)}};
}

Result<Json> cmd_pty_input(Hub& hub, const Json& args) {
  auto id = required_text(args, "id");
  if (!id) return id.error();
  if (auto st = terminal_input(hub, *id, optional_text(args, "data").value_or("")); !st) return st.error();
  return Json::object();
}

Result<Json> cmd_pty_resize(Hub& hub, const Json& args) {
  auto id = required_text(args, "id");
  if (!id) return id.error();
  const Json none;
  const Json& cols = args.is_object() && args.contains("cols") ? args["cols"] : none;
  const Json& rows = args.is_object() && args.contains("rows") ? args["rows"] : none;
  terminal_resize(hub, *id, terminal_dimension(rows, 5, 200, kTerminalRows),
                  terminal_dimension(cols, 20, 400, kTerminalCols));
  return Json::object();
}

}  // namespace pelk
