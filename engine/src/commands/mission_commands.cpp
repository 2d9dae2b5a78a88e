// "island.add" and "island.remove".
#include <cstdlib>
#include <filesystem>

#include "base/clock.h"
#include "base/json.h"
#include "base/random.h"
#include "base/text.h"
#include "commands/args.h"
#include "commands/board_commands.h"
#include "db/queries.h"
#include "hub/hub.h"
#include "workspaces/engine_path.h"
#include "workspaces/git.h"
#include "workspaces/sandbox.h"
#include "workspaces/paths.h"

namespace pelk {

namespace fs = std::filesystem;

Result<Json> cmd_island_add(Hub& hub, const Json& args) {
  auto name = required_text(args, "name");
  if (!name) return name.error();
  auto path = required_text(args, "path");
  if (!path) return path.error();
  // The system reads a path only up to its first NUL: one that holds a NUL
  // would name another folder than the one given.
  if (path->find('\0') != std::string::npos) return Error("That folder doesn't exist.");
  std::error_code ec;
  // canonical follows links and fails on a path that doesn't exist, so a missing folder gets the
  // same sentence as a path holding a NUL.
  fs::path folder = fs::canonical(fs::path(*path), ec);
  if (ec) return Error("That folder doesn't exist.");
  if (!fs::is_directory(folder, ec)) return Error("That path is a file. Pick a folder.");
  // Overlap is refused both ways: the engine's data inside the project, or the project inside the
  // engine's data.
  if (path_within(hub.data_dir, folder) || path_within(folder, hub.data_dir))
    return Error("That folder holds the engine's own data. Pick a project folder.");
  // The engine runs what it finds on its PATH outside every sandbox: a
  // member must never be able to put a program there.
  const char* engine_path = std::getenv("PATH");
  // Only the first PATH folder found is named. Its own spelling is shown, with "a link to" and the
  // real place added when its canonical form differs, and "is" when it is the chosen folder
  // itself.
  if (auto on_path = path_folders_in(folder, engine_path ? engine_path : ""); !on_path.empty()) {
    const fs::path real = canon_or_as_is(on_path[0]);
    std::string named = on_path[0];
    if (real != fs::path(on_path[0]).lexically_normal()) named += " (a link to " + real.string() + ")";
    return Error("That folder " + std::string(real == folder ? "is " : "holds ") + named +
                 ", a folder on the engine's PATH, whose programs the engine runs outside the sandbox. Pick a "
                 "project folder that holds none.");
  }
  // Only absolute program paths are checked, so a git-lfs that can't be found (an empty string)
  // never blocks the add.
  for (const std::string& program : {git_program(), bwrap_program(), find_engine_program("git-lfs").value_or("")}) {
    if (program.empty() || program[0] != '/') continue;
    const fs::path real = canon_or_as_is(program);
    if (path_within(folder, real))
      return Error("That folder holds " + real.string() + ", the " + real.filename().string() +
                   " the engine runs outside the sandbox. Pick a project folder that holds none.");
  }

  std::string id = random_token();
  // The canonical folder is stored, not the text the user typed.
  std::string text = folder.string();
  {
    auto db = hub.lock_db();
    auto st = insert_island(*db, id, std::string(trim(*name)), text, static_cast<int64_t>(unix_now()));
    if (!st) return st.error();
  }
  note_mission_folder(folder);
  if (auto st = hub.emit_islands(); !st) return st.error();
  return Json{{"id", id}};
}

Result<Json> cmd_island_remove(Hub& hub, const Json& args) {
  auto id = required_text(args, "id");
  if (!id) return id.error();
  {
    auto db = hub.lock_db();
    // The count and the delete share one db hold, and a hire reads the mission and inserts in one
    // hold too. So no member can join a mission between its count and its removal.
    auto count = island_member_count(*db, *id);
    if (!count) return count.error();
    // With 2 members, the answer reads "Take the 2 squad member(s) off this mission first."
    if (*count > 0) return Error("Take the " + std::to_string(*count) + " squad member(s) off this mission first.");
    if (auto st = delete_island(*db, *id); !st) return st.error();
  }
  if (auto st = hub.emit_islands(); !st) return st.error();
  return Json::object();
}

}  // namespace pelk
