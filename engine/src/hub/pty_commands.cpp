// "pty.open", "pty.input" and "pty.resize" for members without a terminal:
// an empty scrollback and no effect. Terminal members plug in here.
#include "hub/args.h"
#include "hub/board_commands.h"
#include "hub/hub.h"

namespace pelk {

Result<Json> cmd_pty_open(Hub&, const Json& args) {
  auto id = required_text(args, "id");
  if (!id) return id.error();
  return Json{{"scrollback", ""}};
}

Result<Json> cmd_pty_input(Hub&, const Json& args) {
  auto id = required_text(args, "id");
  if (!id) return id.error();
  return Json::object();
}

Result<Json> cmd_pty_resize(Hub&, const Json& args) {
  auto id = required_text(args, "id");
  if (!id) return id.error();
  return Json::object();
}

}  // namespace pelk
